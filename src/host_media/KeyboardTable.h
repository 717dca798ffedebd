#pragma once

// The one keyboard table shared by both ends of a session. The viewer turns the X keycode of a
// local key press into the Windows virtual-key code, set-1 scan code and extended flag that an
// InputEvent carries (what a Windows viewer would send), and the host turns them back into an X
// keycode. Plain data and inline look-ups only: no X or Qt headers, nothing to link.
//
// X keycodes follow the evdev rules that Xorg and Xvfb use (Linux input code + 8). Scan codes are
// set-1 make codes without the E0 prefix; `extended` stands for that prefix. The virtual-key codes
// are those a Windows key message reports in wParam: the generic Shift, Ctrl and Alt codes, and for
// the keypad the Num Lock on variant (the Num Lock off variant beside it).
//
// Windows reports Num Lock as 0x45 with the extended flag and Pause (E1 1D 45) as 0x45 without it;
// the table follows Windows there, so a Windows peer understands us both ways.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brelin {

struct KeyboardKey {
    uint8_t xKeycode;               // evdev code + 8
    uint16_t scanCode;              // set-1 make code, E0 prefix removed
    bool extended;                  // E0-prefixed (Num Lock: see above)
    uint16_t virtualKey;            // Windows virtual-key code (keypad: Num Lock on)
    uint16_t virtualKeyNumLockOff;  // keypad with Num Lock off; 0 when the same as virtualKey
    uint16_t virtualKeySided;       // VK_LSHIFT and its kin; 0 when the key has none
    uint32_t keysym;                // the key's keysym in a US layout (keypad: Num Lock on)
    uint32_t keysymNumLockOff;      // keypad with Num Lock off; 0 when the same as keysym
    const char* name;
};

namespace vk {
constexpr uint16_t kBack = 0x08, kTab = 0x09, kClear = 0x0C, kReturn = 0x0D, kShift = 0x10, kControl = 0x11,
                   kMenu = 0x12, kPause = 0x13, kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20, kPrior = 0x21,
                   kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28,
                   kSnapshot = 0x2C, kInsert = 0x2D, kDelete = 0x2E, kLWin = 0x5B, kRWin = 0x5C, kApps = 0x5D,
                   kNumpad0 = 0x60, kMultiply = 0x6A, kAdd = 0x6B, kSubtract = 0x6D, kDecimal = 0x6E, kDivide = 0x6F,
                   kF1 = 0x70, kNumLock = 0x90, kScroll = 0x91, kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2,
                   kRControl = 0xA3, kLMenu = 0xA4, kRMenu = 0xA5, kVolumeMute = 0xAD, kVolumeDown = 0xAE,
                   kVolumeUp = 0xAF, kMediaNext = 0xB0, kMediaPrev = 0xB1, kMediaStop = 0xB2, kMediaPlayPause = 0xB3,
                   kOem1 = 0xBA, kOemPlus = 0xBB, kOemComma = 0xBC, kOemMinus = 0xBD, kOemPeriod = 0xBE, kOem2 = 0xBF,
                   kOem3 = 0xC0, kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE, kOem102 = 0xE2;
}  // namespace vk

// clang-format off
inline constexpr KeyboardKey kKeyboardKeys[] = {
    // keycode scan  ext    vk                vk NumLock off  vk sided         keysym      keysym NumLock off
    {  9, 0x01, false, vk::kEscape,      0,             0,               0xff1b,     0,      "Escape"},
    { 10, 0x02, false, '1',              0,             0,               0x0031,     0,      "1"},
    { 11, 0x03, false, '2',              0,             0,               0x0032,     0,      "2"},
    { 12, 0x04, false, '3',              0,             0,               0x0033,     0,      "3"},
    { 13, 0x05, false, '4',              0,             0,               0x0034,     0,      "4"},
    { 14, 0x06, false, '5',              0,             0,               0x0035,     0,      "5"},
    { 15, 0x07, false, '6',              0,             0,               0x0036,     0,      "6"},
    { 16, 0x08, false, '7',              0,             0,               0x0037,     0,      "7"},
    { 17, 0x09, false, '8',              0,             0,               0x0038,     0,      "8"},
    { 18, 0x0A, false, '9',              0,             0,               0x0039,     0,      "9"},
    { 19, 0x0B, false, '0',              0,             0,               0x0030,     0,      "0"},
    { 20, 0x0C, false, vk::kOemMinus,    0,             0,               0x002d,     0,      "Minus"},
    { 21, 0x0D, false, vk::kOemPlus,     0,             0,               0x003d,     0,      "Equal"},
    { 22, 0x0E, false, vk::kBack,        0,             0,               0xff08,     0,      "Backspace"},
    { 23, 0x0F, false, vk::kTab,         0,             0,               0xff09,     0,      "Tab"},
    { 24, 0x10, false, 'Q',              0,             0,               0x0071,     0,      "Q"},
    { 25, 0x11, false, 'W',              0,             0,               0x0077,     0,      "W"},
    { 26, 0x12, false, 'E',              0,             0,               0x0065,     0,      "E"},
    { 27, 0x13, false, 'R',              0,             0,               0x0072,     0,      "R"},
    { 28, 0x14, false, 'T',              0,             0,               0x0074,     0,      "T"},
    { 29, 0x15, false, 'Y',              0,             0,               0x0079,     0,      "Y"},
    { 30, 0x16, false, 'U',              0,             0,               0x0075,     0,      "U"},
    { 31, 0x17, false, 'I',              0,             0,               0x0069,     0,      "I"},
    { 32, 0x18, false, 'O',              0,             0,               0x006f,     0,      "O"},
    { 33, 0x19, false, 'P',              0,             0,               0x0070,     0,      "P"},
    { 34, 0x1A, false, vk::kOem4,        0,             0,               0x005b,     0,      "BracketLeft"},
    { 35, 0x1B, false, vk::kOem6,        0,             0,               0x005d,     0,      "BracketRight"},
    { 36, 0x1C, false, vk::kReturn,      0,             0,               0xff0d,     0,      "Enter"},
    { 37, 0x1D, false, vk::kControl,     0,             vk::kLControl,   0xffe3,     0,      "ControlLeft"},
    { 38, 0x1E, false, 'A',              0,             0,               0x0061,     0,      "A"},
    { 39, 0x1F, false, 'S',              0,             0,               0x0073,     0,      "S"},
    { 40, 0x20, false, 'D',              0,             0,               0x0064,     0,      "D"},
    { 41, 0x21, false, 'F',              0,             0,               0x0066,     0,      "F"},
    { 42, 0x22, false, 'G',              0,             0,               0x0067,     0,      "G"},
    { 43, 0x23, false, 'H',              0,             0,               0x0068,     0,      "H"},
    { 44, 0x24, false, 'J',              0,             0,               0x006a,     0,      "J"},
    { 45, 0x25, false, 'K',              0,             0,               0x006b,     0,      "K"},
    { 46, 0x26, false, 'L',              0,             0,               0x006c,     0,      "L"},
    { 47, 0x27, false, vk::kOem1,        0,             0,               0x003b,     0,      "Semicolon"},
    { 48, 0x28, false, vk::kOem7,        0,             0,               0x0027,     0,      "Quote"},
    { 49, 0x29, false, vk::kOem3,        0,             0,               0x0060,     0,      "Backquote"},
    { 50, 0x2A, false, vk::kShift,       0,             vk::kLShift,     0xffe1,     0,      "ShiftLeft"},
    { 51, 0x2B, false, vk::kOem5,        0,             0,               0x005c,     0,      "Backslash"},
    { 52, 0x2C, false, 'Z',              0,             0,               0x007a,     0,      "Z"},
    { 53, 0x2D, false, 'X',              0,             0,               0x0078,     0,      "X"},
    { 54, 0x2E, false, 'C',              0,             0,               0x0063,     0,      "C"},
    { 55, 0x2F, false, 'V',              0,             0,               0x0076,     0,      "V"},
    { 56, 0x30, false, 'B',              0,             0,               0x0062,     0,      "B"},
    { 57, 0x31, false, 'N',              0,             0,               0x006e,     0,      "N"},
    { 58, 0x32, false, 'M',              0,             0,               0x006d,     0,      "M"},
    { 59, 0x33, false, vk::kOemComma,    0,             0,               0x002c,     0,      "Comma"},
    { 60, 0x34, false, vk::kOemPeriod,   0,             0,               0x002e,     0,      "Period"},
    { 61, 0x35, false, vk::kOem2,        0,             0,               0x002f,     0,      "Slash"},
    { 62, 0x36, false, vk::kShift,       0,             vk::kRShift,     0xffe2,     0,      "ShiftRight"},
    { 63, 0x37, false, vk::kMultiply,    0,             0,               0xffaa,     0,      "NumpadMultiply"},
    { 64, 0x38, false, vk::kMenu,        0,             vk::kLMenu,      0xffe9,     0,      "AltLeft"},
    { 65, 0x39, false, vk::kSpace,       0,             0,               0x0020,     0,      "Space"},
    { 66, 0x3A, false, vk::kCapital,     0,             0,               0xffe5,     0,      "CapsLock"},
    { 67, 0x3B, false, vk::kF1 + 0,      0,             0,               0xffbe,     0,      "F1"},
    { 68, 0x3C, false, vk::kF1 + 1,      0,             0,               0xffbf,     0,      "F2"},
    { 69, 0x3D, false, vk::kF1 + 2,      0,             0,               0xffc0,     0,      "F3"},
    { 70, 0x3E, false, vk::kF1 + 3,      0,             0,               0xffc1,     0,      "F4"},
    { 71, 0x3F, false, vk::kF1 + 4,      0,             0,               0xffc2,     0,      "F5"},
    { 72, 0x40, false, vk::kF1 + 5,      0,             0,               0xffc3,     0,      "F6"},
    { 73, 0x41, false, vk::kF1 + 6,      0,             0,               0xffc4,     0,      "F7"},
    { 74, 0x42, false, vk::kF1 + 7,      0,             0,               0xffc5,     0,      "F8"},
    { 75, 0x43, false, vk::kF1 + 8,      0,             0,               0xffc6,     0,      "F9"},
    { 76, 0x44, false, vk::kF1 + 9,      0,             0,               0xffc7,     0,      "F10"},
    { 77, 0x45, true,  vk::kNumLock,     0,             0,               0xff7f,     0,      "NumLock"},
    { 78, 0x46, false, vk::kScroll,      0,             0,               0xff14,     0,      "ScrollLock"},
    { 79, 0x47, false, vk::kNumpad0 + 7, vk::kHome,     0,               0xffb7,     0xff95, "Numpad7"},
    { 80, 0x48, false, vk::kNumpad0 + 8, vk::kUp,       0,               0xffb8,     0xff97, "Numpad8"},
    { 81, 0x49, false, vk::kNumpad0 + 9, vk::kPrior,    0,               0xffb9,     0xff9a, "Numpad9"},
    { 82, 0x4A, false, vk::kSubtract,    0,             0,               0xffad,     0,      "NumpadSubtract"},
    { 83, 0x4B, false, vk::kNumpad0 + 4, vk::kLeft,     0,               0xffb4,     0xff96, "Numpad4"},
    { 84, 0x4C, false, vk::kNumpad0 + 5, vk::kClear,    0,               0xffb5,     0xff9d, "Numpad5"},
    { 85, 0x4D, false, vk::kNumpad0 + 6, vk::kRight,    0,               0xffb6,     0xff98, "Numpad6"},
    { 86, 0x4E, false, vk::kAdd,         0,             0,               0xffab,     0,      "NumpadAdd"},
    { 87, 0x4F, false, vk::kNumpad0 + 1, vk::kEnd,      0,               0xffb1,     0xff9c, "Numpad1"},
    { 88, 0x50, false, vk::kNumpad0 + 2, vk::kDown,     0,               0xffb2,     0xff99, "Numpad2"},
    { 89, 0x51, false, vk::kNumpad0 + 3, vk::kNext,     0,               0xffb3,     0xff9b, "Numpad3"},
    { 90, 0x52, false, vk::kNumpad0 + 0, vk::kInsert,   0,               0xffb0,     0xff9e, "Numpad0"},
    { 91, 0x53, false, vk::kDecimal,     vk::kDelete,   0,               0xffae,     0xff9f, "NumpadDecimal"},
    { 94, 0x56, false, vk::kOem102,      0,             0,               0x003c,     0,      "IntlBackslash"},
    { 95, 0x57, false, vk::kF1 + 10,     0,             0,               0xffc8,     0,      "F11"},
    { 96, 0x58, false, vk::kF1 + 11,     0,             0,               0xffc9,     0,      "F12"},
    {104, 0x1C, true,  vk::kReturn,      0,             0,               0xff8d,     0,      "NumpadEnter"},
    {105, 0x1D, true,  vk::kControl,     0,             vk::kRControl,   0xffe4,     0,      "ControlRight"},
    {106, 0x35, true,  vk::kDivide,      0,             0,               0xffaf,     0,      "NumpadDivide"},
    {107, 0x37, true,  vk::kSnapshot,    0,             0,               0xff61,     0,      "PrintScreen"},
    {108, 0x38, true,  vk::kMenu,        0,             vk::kRMenu,      0xffea,     0,      "AltRight"},
    {110, 0x47, true,  vk::kHome,        0,             0,               0xff50,     0,      "Home"},
    {111, 0x48, true,  vk::kUp,          0,             0,               0xff52,     0,      "ArrowUp"},
    {112, 0x49, true,  vk::kPrior,       0,             0,               0xff55,     0,      "PageUp"},
    {113, 0x4B, true,  vk::kLeft,        0,             0,               0xff51,     0,      "ArrowLeft"},
    {114, 0x4D, true,  vk::kRight,       0,             0,               0xff53,     0,      "ArrowRight"},
    {115, 0x4F, true,  vk::kEnd,         0,             0,               0xff57,     0,      "End"},
    {116, 0x50, true,  vk::kDown,        0,             0,               0xff54,     0,      "ArrowDown"},
    {117, 0x51, true,  vk::kNext,        0,             0,               0xff56,     0,      "PageDown"},
    {118, 0x52, true,  vk::kInsert,      0,             0,               0xff63,     0,      "Insert"},
    {119, 0x53, true,  vk::kDelete,      0,             0,               0xffff,     0,      "Delete"},
    {121, 0x20, true,  vk::kVolumeMute,  0,             0,               0x1008ff12, 0,      "AudioVolumeMute"},
    {122, 0x2E, true,  vk::kVolumeDown,  0,             0,               0x1008ff11, 0,      "AudioVolumeDown"},
    {123, 0x30, true,  vk::kVolumeUp,    0,             0,               0x1008ff13, 0,      "AudioVolumeUp"},
    {127, 0x45, false, vk::kPause,       0,             0,               0xff13,     0,      "Pause"},
    {133, 0x5B, true,  vk::kLWin,        0,             0,               0xffeb,     0,      "MetaLeft"},
    {134, 0x5C, true,  vk::kRWin,        0,             0,               0xffec,     0,      "MetaRight"},
    {135, 0x5D, true,  vk::kApps,        0,             0,               0xff67,     0,      "ContextMenu"},
    {171, 0x19, true,  vk::kMediaNext,   0,             0,               0x1008ff17, 0,      "MediaTrackNext"},
    {172, 0x22, true,  vk::kMediaPlayPause, 0,          0,               0x1008ff14, 0,      "MediaPlayPause"},
    {173, 0x10, true,  vk::kMediaPrev,   0,             0,               0x1008ff16, 0,      "MediaTrackPrevious"},
    {174, 0x24, true,  vk::kMediaStop,   0,             0,               0x1008ff15, 0,      "MediaStop"},
};
// clang-format on

inline constexpr size_t kKeyboardKeyCount = sizeof(kKeyboardKeys) / sizeof(kKeyboardKeys[0]);

inline const KeyboardKey* FindKeyByXKeycode(uint32_t keycode) {
    for (const auto& k : kKeyboardKeys)
        if (k.xKeycode == keycode) return &k;
    return nullptr;
}

// Scan codes a Windows keyboard also produces for keys of the table: Alt+Print Screen gives SysRq
// (0x54) and Ctrl+Pause gives Break (E0 46).
inline const KeyboardKey* FindKeyByScanCode(uint16_t scanCode, bool extended) {
    for (const auto& k : kKeyboardKeys)
        if (k.scanCode == scanCode && k.extended == extended) return &k;
    if (scanCode == 0x54 && !extended) return FindKeyByXKeycode(107);
    if (scanCode == 0x46 && extended) return FindKeyByXKeycode(127);
    return nullptr;
}

// What the viewer sends for a local key: Num Lock decides between the keypad's two virtual keys.
struct WindowsKey {
    uint16_t virtualKey = 0;
    uint16_t scanCode = 0;
    bool extended = false;
};

inline std::optional<WindowsKey> WindowsKeyFromXKeycode(uint32_t keycode, bool numLockOn) {
    const KeyboardKey* k = FindKeyByXKeycode(keycode);
    if (!k) return std::nullopt;
    uint16_t vkCode = (!numLockOn && k->virtualKeyNumLockOff) ? k->virtualKeyNumLockOff : k->virtualKey;
    return WindowsKey{vkCode, k->scanCode, k->extended};
}

// A virtual-key code without a scan code: the key that produces it and the keysym to look up in
// the X server's keyboard map. Main-block keys win over the keypad's Num Lock off variants, and
// the generic Shift, Ctrl and Alt codes mean the left key.
struct VirtualKeyMatch {
    const KeyboardKey* key = nullptr;
    uint32_t keysym = 0;
};

inline std::optional<VirtualKeyMatch> FindKeyByVirtualKey(uint16_t virtualKey) {
    if (virtualKey == 0) return std::nullopt;
    for (const auto& k : kKeyboardKeys)
        if (k.virtualKey == virtualKey || k.virtualKeySided == virtualKey) return VirtualKeyMatch{&k, k.keysym};
    for (const auto& k : kKeyboardKeys)
        if (k.virtualKeyNumLockOff == virtualKey) return VirtualKeyMatch{&k, k.keysymNumLockOff};
    return std::nullopt;
}

}  // namespace brelin
