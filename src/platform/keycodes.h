#pragma once

namespace kovra::keys {

// PC key codes: the character code of an ordinary key, or the scan code x 256 for a key whose
// character code is 0 (cursor keys, function keys).
constexpr int kCtrlA = 1;
constexpr int kCtrlC = 3;
constexpr int kCtrlD = 4;
constexpr int kCtrlF = 6;
constexpr int kCtrlG = 7;
constexpr int kBackspace = 8;
constexpr int kTab = 9;
constexpr int kEnter = 13;
constexpr int kCtrlQ = 17;
constexpr int kCtrlS = 19;
constexpr int kCtrlV = 22;
constexpr int kCtrlY = 25;
constexpr int kEsc = 27;

constexpr int kCtrlAt = 0x0300;
constexpr int kShiftTab = 0x0F00;
constexpr int kF1 = 0x3B00;  // F1 to F10 follow one another
constexpr int kF10 = 0x4400;
constexpr int kHome = 0x4700;
constexpr int kUp = 0x4800;
constexpr int kPgUp = 0x4900;
constexpr int kLeft = 0x4B00;
constexpr int kRight = 0x4D00;
constexpr int kEnd = 0x4F00;
constexpr int kDown = 0x5000;
constexpr int kPgDn = 0x5100;
constexpr int kIns = 0x5200;
constexpr int kDel = 0x5300;
constexpr int kCtrlLeft = 0x7300;
constexpr int kCtrlRight = 0x7400;
constexpr int kCtrlEnd = 0x7500;
constexpr int kCtrlPgDn = 0x7600;
constexpr int kCtrlHome = 0x7700;
constexpr int kCtrlPgUp = 0x8400;
constexpr int kF11 = 0x8500;
constexpr int kF12 = 0x8600;
constexpr int kCtrlUp = 0x8D00;
constexpr int kCtrlDown = 0x9100;
constexpr int kCtrlIns = 0x9200;
constexpr int kCtrlDel = 0x9300;

}  // namespace kovra::keys
