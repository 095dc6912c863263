// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Read ahead of every test program's own code (tests/CMakeLists.txt). From
// Qt 6.7 on, QTRY_* take their timeout as std::chrono::milliseconds and
// narrow its count to int without a cast, which -Wconversion reports at every
// QTRY_* in the tests: the same steps, with the narrowing spelled out. Qt 6.4
// takes the timeout as an int and needs nothing.

#include <QTest>

#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeoutAsGiven) \
    const auto qt_test_timeoutAsMs = [&] { \
        using namespace std::chrono_literals; /* the 5s of QTRY_VERIFY and its kin */ \
        return std::chrono::milliseconds{timeoutAsGiven}; \
    }(); \
    const int qt_test_timeoutValue = int(qt_test_timeoutAsMs.count()); \
    const int qt_test_step = qt_test_timeoutValue < 350 ? qt_test_timeoutValue / 7 + 1 : 50; \
    { QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step) } \
    QTRY_TIMEOUT_DEBUG_IMPL(expr, qt_test_timeoutValue, qt_test_step)
#endif
