// Positional key codes from evdev / X11 scan codes and from Qt keys.
#include <Qt>

#include "ui/KeyCodes.h"

namespace ws {

// Translates evdev, X11 and Qt key numbers into kVK_ codes, and separately encodes a code point as
// UTF-8. X11 codes are shifted into evdev numbering and share its lookup: a dense table for the
// low codes, then a switch for the sparse higher ones. Qt keys have their own mapping by key
// value. Both routes turn Ctrl into Command and Meta into Control, so a change to one modifier
// mapping has to be made in the other as well.
unsigned short KeyCodeFromEvdev(unsigned code) {
  // Indexed by the evdev code (linux/input-event-codes.h).
  static const unsigned short table[] = {
      kVK_Unmapped,            // 0 reserved
      kVK_Escape,              // 1
      kVK_ANSI_1, kVK_ANSI_2, kVK_ANSI_3, kVK_ANSI_4, kVK_ANSI_5,  // 2-6
      kVK_ANSI_6, kVK_ANSI_7, kVK_ANSI_8, kVK_ANSI_9, kVK_ANSI_0,  // 7-11
      kVK_ANSI_Minus,          // 12
      kVK_ANSI_Equal,          // 13
      kVK_Delete,              // 14 backspace
      kVK_Tab,                 // 15
      kVK_ANSI_Q, kVK_ANSI_W, kVK_ANSI_E, kVK_ANSI_R, kVK_ANSI_T,  // 16-20
      kVK_ANSI_Y, kVK_ANSI_U, kVK_ANSI_I, kVK_ANSI_O, kVK_ANSI_P,  // 21-25
      kVK_ANSI_LeftBracket,    // 26
      kVK_ANSI_RightBracket,   // 27
      kVK_Return,              // 28
      kVK_Command,             // 29 left Ctrl (Command here)
      kVK_ANSI_A, kVK_ANSI_S, kVK_ANSI_D, kVK_ANSI_F, kVK_ANSI_G,  // 30-34
      kVK_ANSI_H, kVK_ANSI_J, kVK_ANSI_K, kVK_ANSI_L,              // 35-38
      kVK_ANSI_Semicolon,      // 39
      kVK_ANSI_Quote,          // 40
      kVK_ANSI_Grave,          // 41
      kVK_Shift,               // 42
      kVK_ANSI_Backslash,      // 43
      kVK_ANSI_Z, kVK_ANSI_X, kVK_ANSI_C, kVK_ANSI_V, kVK_ANSI_B,  // 44-48
      kVK_ANSI_N, kVK_ANSI_M,  // 49-50
      kVK_ANSI_Comma,          // 51
      kVK_ANSI_Period,         // 52
      kVK_ANSI_Slash,          // 53
      kVK_RightShift,          // 54
      kVK_ANSI_KeypadMultiply, // 55
      kVK_Option,              // 56 left Alt
      kVK_Space,               // 57
      kVK_CapsLock,            // 58
      kVK_F1, kVK_F2, kVK_F3, kVK_F4, kVK_F5,                      // 59-63
      kVK_F6, kVK_F7, kVK_F8, kVK_F9, kVK_F10,                     // 64-68
      kVK_ANSI_KeypadClear,    // 69 num lock
      kVK_Unmapped,            // 70 scroll lock
      kVK_ANSI_Keypad7, kVK_ANSI_Keypad8, kVK_ANSI_Keypad9,         // 71-73
      kVK_ANSI_KeypadMinus,    // 74
      kVK_ANSI_Keypad4, kVK_ANSI_Keypad5, kVK_ANSI_Keypad6,         // 75-77
      kVK_ANSI_KeypadPlus,     // 78
      kVK_ANSI_Keypad1, kVK_ANSI_Keypad2, kVK_ANSI_Keypad3,         // 79-81
      kVK_ANSI_Keypad0,        // 82
      kVK_ANSI_KeypadDecimal,  // 83
      kVK_Unmapped,            // 84
      kVK_Unmapped,            // 85
      kVK_ISO_Section,         // 86 102nd key
      kVK_F11,                 // 87
      kVK_F12,                 // 88
  };
  // The table has one entry for each code from 0 to 88, and its length sets this bound. Entries
  // are positional: leaving one out would shift every later key, which is why unused codes hold
  // kVK_Unmapped.
  if (code < sizeof table / sizeof table[0]) return table[code];
  // Codes from 89 up with no case here, such as 99 or 101, come out as kVK_Unmapped.
  switch (code) {
    case 96: return kVK_ANSI_KeypadEnter;
    case 97: return kVK_RightCommand;  // right Ctrl
    case 98: return kVK_ANSI_KeypadDivide;
    case 100: return kVK_RightOption;  // right Alt
    case 102: return kVK_Home;
    case 103: return kVK_UpArrow;
    case 104: return kVK_PageUp;
    case 105: return kVK_LeftArrow;
    case 106: return kVK_RightArrow;
    case 107: return kVK_End;
    case 108: return kVK_DownArrow;
    case 109: return kVK_PageDown;
    case 110: return kVK_Help;  // Insert
    case 111: return kVK_ForwardDelete;
    case 113: return kVK_Mute;
    case 114: return kVK_VolumeDown;
    case 115: return kVK_VolumeUp;
    case 117: return kVK_ANSI_KeypadEquals;
    case 125: return kVK_Control;       // left Meta (Control here)
    case 126: return kVK_RightControl;  // right Meta
    case 183: return kVK_F13;
    case 184: return kVK_F14;
    case 185: return kVK_F15;
    case 186: return kVK_F16;
    case 187: return kVK_F17;
    case 188: return kVK_F18;
    case 189: return kVK_F19;
    case 190: return kVK_F20;
    default: return kVK_Unmapped;
  }
}

// X11 keycodes are the evdev codes plus 8, so 38 becomes 30, the A key. Values below 8 are caught
// first, since the unsigned subtraction would wrap to a huge number.
unsigned short KeyCodeFromX11(unsigned code) {
  return code >= 8 ? KeyCodeFromEvdev(code - 8) : static_cast<unsigned short>(kVK_Unmapped);
}

// Works from the key's meaning rather than its position. On a French layout the key that types A
// has evdev code 16 and gives kVK_ANSI_Q above, but Qt reports Key_A and the result here is
// kVK_ANSI_A. Left and right modifiers also cannot be told apart from the Qt key alone, so the
// left-hand codes are returned.
unsigned short KeyCodeFromQtKey(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    static const unsigned short letters[] = {
        kVK_ANSI_A, kVK_ANSI_B, kVK_ANSI_C, kVK_ANSI_D, kVK_ANSI_E, kVK_ANSI_F, kVK_ANSI_G, kVK_ANSI_H, kVK_ANSI_I,
        kVK_ANSI_J, kVK_ANSI_K, kVK_ANSI_L, kVK_ANSI_M, kVK_ANSI_N, kVK_ANSI_O, kVK_ANSI_P, kVK_ANSI_Q, kVK_ANSI_R,
        kVK_ANSI_S, kVK_ANSI_T, kVK_ANSI_U, kVK_ANSI_V, kVK_ANSI_W, kVK_ANSI_X, kVK_ANSI_Y, kVK_ANSI_Z};
    // Qt numbers the letters consecutively, so the offset from Key_A is the index: Key_C gives 2.
    // The digits and function keys below rely on the same property, and each array must stay in
    // Qt's order.
    return letters[key - Qt::Key_A];
  }
  if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    static const unsigned short digits[] = {kVK_ANSI_0, kVK_ANSI_1, kVK_ANSI_2, kVK_ANSI_3, kVK_ANSI_4,
                                            kVK_ANSI_5, kVK_ANSI_6, kVK_ANSI_7, kVK_ANSI_8, kVK_ANSI_9};
    return digits[key - Qt::Key_0];
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F20) {
    static const unsigned short f[] = {kVK_F1,  kVK_F2,  kVK_F3,  kVK_F4,  kVK_F5,  kVK_F6,  kVK_F7,
                                       kVK_F8,  kVK_F9,  kVK_F10, kVK_F11, kVK_F12, kVK_F13, kVK_F14,
                                       kVK_F15, kVK_F16, kVK_F17, kVK_F18, kVK_F19, kVK_F20};
    return f[key - Qt::Key_F1];
  }
  switch (key) {
    case Qt::Key_Return: return kVK_Return;
    case Qt::Key_Enter: return kVK_ANSI_KeypadEnter;
    case Qt::Key_Escape: return kVK_Escape;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Key_Backtab, though it is the same physical key.
    case Qt::Key_Backtab: return kVK_Tab;
    case Qt::Key_Backspace: return kVK_Delete;
    case Qt::Key_Delete: return kVK_ForwardDelete;
    case Qt::Key_Insert:
    case Qt::Key_Help: return kVK_Help;
    case Qt::Key_Space: return kVK_Space;
    case Qt::Key_Home: return kVK_Home;
    case Qt::Key_End: return kVK_End;
    case Qt::Key_PageUp: return kVK_PageUp;
    case Qt::Key_PageDown: return kVK_PageDown;
    case Qt::Key_Left: return kVK_LeftArrow;
    case Qt::Key_Right: return kVK_RightArrow;
    case Qt::Key_Up: return kVK_UpArrow;
    case Qt::Key_Down: return kVK_DownArrow;
    case Qt::Key_Minus: return kVK_ANSI_Minus;
    case Qt::Key_Equal: return kVK_ANSI_Equal;
    case Qt::Key_BracketLeft: return kVK_ANSI_LeftBracket;
    case Qt::Key_BracketRight: return kVK_ANSI_RightBracket;
    case Qt::Key_Semicolon: return kVK_ANSI_Semicolon;
    case Qt::Key_Apostrophe: return kVK_ANSI_Quote;
    case Qt::Key_QuoteLeft: return kVK_ANSI_Grave;
    case Qt::Key_Backslash: return kVK_ANSI_Backslash;
    case Qt::Key_Comma: return kVK_ANSI_Comma;
    case Qt::Key_Period: return kVK_ANSI_Period;
    case Qt::Key_Slash: return kVK_ANSI_Slash;
    // Matches the evdev table, where Ctrl acts as Command and Meta as Control.
    case Qt::Key_Control: return kVK_Command;
    case Qt::Key_Meta: return kVK_Control;
    case Qt::Key_Alt: return kVK_Option;
    case Qt::Key_Shift: return kVK_Shift;
    case Qt::Key_CapsLock: return kVK_CapsLock;
    case Qt::Key_VolumeUp: return kVK_VolumeUp;
    case Qt::Key_VolumeDown: return kVK_VolumeDown;
    case Qt::Key_VolumeMute: return kVK_Mute;
    // Keys named after shifted symbols, such as Key_Exclam, have no case and end here.
    default: return kVK_Unmapped;
  }
}

// Picks the sequence length from the size of the code point: one byte below 0x80, two below 0x800,
// three below 0x10000, otherwise four. The lead byte's high bits mark the length, and each
// following byte carries six bits under a 0x80 marker. Zero yields a string holding one NUL byte,
// not an empty string.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 splits into 0, 0x1F, 0x18 and 0, giving F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace ws
