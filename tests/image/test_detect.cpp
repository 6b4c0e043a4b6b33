// Format detection from the first bytes, and byte order.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

TEST(Detect, SignatureTable)
{
    using namespace std::string_literals;
    // Each case pairs the leading bytes of a file with the keyword guessFormat should return; the
    // "s" literals keep the embedded NUL bytes, which a plain C string would cut off.
    struct Case { std::string bytes; const char* keyword; };
    const Case cases[] = {
        {"II*\0rest"s, "mar"},      {"MM\0*"s, "unknown"},     {"{\nHE"s, "adsc"},
        {"\n{\nH"s, "adsc"},        {"{ \nH"s, "unknown"},     {"{\r\nH"s, "unknown"},
        {"RAXIS"s, "raxis"},        {"R-AXIS"s, "raxis"},      {"R-AY"s, "unknown"},
        {"###CBF"s, "cbf"},         {"##CB"s, "unknown"},      {"FORMAT :"s, "bruker"},
        {"FORX"s, "unknown"},       {"OD SAPPHIRE"s, "oxford"}, {"ODX "s, "unknown"},
        {"\0\0\0\0"s, "unknown"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file name, sig0, sig1 and so on, from the running counter.
        std::string path = qtest::writeFile("sig" + std::to_string(n++), c.bytes);
        EXPECT_EQ(QX::guessFormat(path), c.keyword) << "bytes: " << c.bytes;
    }
}

TEST(Detect, ShortOrMissingFiles)
{
    // Files of zero, two and three bytes must raise the read error rather than return a keyword,
    // while a path that does not exist raises the open error instead.
    for (std::string bytes : {"", "II", "{\n{"}) {
        std::string path = qtest::writeFile("short", bytes);
        try {
            QX::guessFormat(path);
            ADD_FAILURE() << "no exception for " << bytes.size() << " bytes";
        } catch (QX::TarvexException& e) {
            EXPECT_EQ(e.getMessage(), "guessFormat had an error reading file: " + path);
        }
    }
    std::string missing = qtest::scratchDir() + "/missing";
    try {
        QX::guessFormat(missing);
        ADD_FAILURE();
    } catch (QX::TarvexException& e) {
        EXPECT_EQ(e.getMessage(), "guessFormat had an error opening file: " + missing);
    }
}

TEST(Detect, ByteOrder)
{
    unsigned short s = 0x1234;
    QX::byteSwap(&s);
    EXPECT_EQ(s, 0x3412);
    unsigned char bytes[4] = {0x11, 0x22, 0x33, 0x44};
    unsigned int v;
    // Copying the bytes into an int and back keeps them in memory order, so the reversed bytes are
    // checked the same way on either host byte order.
    memcpy(&v, bytes, 4);
    QX::byteSwap(&v);
    memcpy(bytes, &v, 4);
    EXPECT_EQ(bytes[0], 0x44);
    EXPECT_EQ(bytes[1], 0x33);
    EXPECT_EQ(bytes[2], 0x22);
    EXPECT_EQ(bytes[3], 0x11);
    // On a little-endian host the first stored byte of 1 is 1, so machineBigEndian is expected to
    // give 0 there and 1 otherwise.
    unsigned short probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    EXPECT_EQ(QX::machineBigEndian(), first == 1 ? 0 : 1);
}

}  // namespace
