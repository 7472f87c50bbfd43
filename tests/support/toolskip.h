#pragma once
// Skips the current test because a tool it needs is missing. The test runner
// (tests/support/runtest.sh) reports such a run to CTest as skipped, not passed.

#include <QString>
#include <QtTest>

#define RYX_SKIP_MISSING_TOOL(why) QSKIP(qPrintable(QStringLiteral("missing tool: ") + QString(why)))
