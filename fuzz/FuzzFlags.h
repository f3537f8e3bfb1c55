#pragma once
// Flags a target gives libFuzzer by default, from LLVMFuzzerInitialize
// (libFuzzer reads its flags after that call): each is added unless the
// command line already sets that flag.

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace fuzz {

inline void DefaultFlags(int* argc, char*** argv, std::initializer_list<const char*> flags) {
  static std::vector<char*> args;  // lives for the run: libFuzzer keeps the pointers
  args.assign(*argv, *argv + *argc);
  for (const char* flag : flags) {
    const char* eq = std::strchr(flag, '=');
    const std::size_t nameLength = eq != nullptr ? static_cast<std::size_t>(eq - flag) + 1 : std::strlen(flag);
    bool given = false;
    for (int i = 1; i < *argc; ++i)
      if (std::strncmp((*argv)[i], flag, nameLength) == 0) given = true;
    if (!given) args.push_back(const_cast<char*>(flag));
  }
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

}  // namespace fuzz
