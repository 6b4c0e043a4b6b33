// The record-to-fields mapping and the console modes other hosts use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "Console.h"
#include "RecordFields.h"
#include "testutil.h"

namespace {

TEST(RecordFields, BundledSampleMatchesTheSummary)
{
    QX::Tarvex t;
    // A header-only load is enough for every field compared here.
    t.loadHeader(QUORBIN_BUNDLED_SAMPLE);
    auto values = QX::recordFields(t);
    ASSERT_EQ(values.size(), QX::recordFieldInfo().size());
    // Looked up by key, so the test does not depend on the order of recordFields. The pointers
    // stay valid because values is not changed afterwards.
    std::map<std::string, const QX::FieldValue*> byKey;
    for (const auto& v : values)
        byKey[v.info->key] = &v;
    EXPECT_EQ(byKey["format"]->text, "ADSC");
    EXPECT_EQ(byKey["serial_number"]->text, "901");
    EXPECT_EQ(byKey["width_px"]->integer, 128);
    EXPECT_EQ(byKey["height_px"]->integer, 128);
    // Floats become their shortest decimal, not the widened binary value.
    EXPECT_EQ(byKey["pixel_size_x_mm"]->real, 0.1);
    EXPECT_EQ(byKey["beam_center_x_mm"]->real, 6.4);
    EXPECT_EQ(byKey["osc_end_deg"]->real, 0.5);
    // The y beam centre is component 1 of the shared attribute "beam_center".
    EXPECT_EQ(std::string(byKey["beam_center_y_mm"]->info->attribute), "beam_center");
    EXPECT_EQ(byKey["beam_center_y_mm"]->info->component, 1);
}

TEST(RecordFields, WidenFloatKeepsSpecialValues)
{
    // 1.0e-7f widened to the shortest decimal equals the double literal 1.0e-7. Infinity and NaN
    // come through unchanged.
    EXPECT_EQ(QX::widenFloat(0.0f), 0.0);
    EXPECT_EQ(QX::widenFloat(-1.5f), -1.5);
    EXPECT_EQ(QX::widenFloat(1.0e-7f), 1.0e-7);
    EXPECT_TRUE(std::isinf(QX::widenFloat(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(QX::widenFloat(std::numeric_limits<float>::quiet_NaN())));
}

// In both modes neither the exception's announcement nor consolePrintf writes to standard output.
// In Stderr mode standard error receives only the consolePrintf text, and in Silent mode nothing
// at all.
TEST(Console, OtherModesKeepStandardOutputClean)
{
    for (auto mode : {QX::ConsoleMode::Stderr, QX::ConsoleMode::Silent}) {
        QX::setConsoleMode(mode);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        QX::TarvexException e("boom");
        QX::consolePrintf("diagnostic %d\n", 7);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // Restored before the checks, so the tests that expect announcements on standard output
        // see that mode again.
        QX::setConsoleMode(QX::ConsoleMode::Stdout);
        EXPECT_EQ(out, "");
        EXPECT_EQ(e.getMessage(), "boom");
        EXPECT_EQ(err, mode == QX::ConsoleMode::Stderr ? "diagnostic 7\n" : "");
    }
}

}  // namespace
