# The strips, the main-mix and aux blocks and the master strip.
# In the running application in this process: tests/app_in_process.

# The strips in this process on the audio server as a child process: tests/app_in_process.
