// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace cp950 {

constexpr int kFirstLead = 0x81;
constexpr int kLeadCount = 0xFF - kFirstLead;   // leads 0x81..0xFE
constexpr int kFirstTrail = 0x40;
constexpr int kTrailCount = 0xFF - kFirstTrail; // trails 0x40..0xFE

extern const char16_t kDoubleByteTable[kLeadCount * kTrailCount];

} // namespace cp950
