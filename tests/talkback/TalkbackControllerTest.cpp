// The talkback controller in process (filled in below).
