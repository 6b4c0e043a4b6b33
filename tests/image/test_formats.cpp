// What is written about the families elsewhere in the tree agrees with the
// table of formats: README's format table, and the fuzz seeds.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Console.h"
#include "Tarvex.h"
#include "formats.h"
#include "testutil.h"

namespace {

std::string trim(const std::string& s)
{
    // All-blank or empty input gives an empty string; otherwise a and b are the first and last
    // non-blank positions.
    const size_t a = s.find_first_not_of(" \t");
    const size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> cellsOfRow(const std::string& line)
{
    std::vector<std::string> cells;
    // The leading bar is dropped so the first cell is the first column; the closing bar leaves no
    // empty last cell, because getline finds nothing after it.
    std::stringstream in(line.substr(1));  // past the leading bar
    std::string cell;
    while (std::getline(in, cell, '|'))
        cells.push_back(trim(cell));
    return cells;
}

// The words between backticks.
std::set<std::string> quoted(const std::string& cell)
{
    std::set<std::string> words;
    // Each pair of backticks gives one word, a last unpaired backtick is ignored, and repeated
    // words collapse in the set.
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
        const size_t close = cell.find('`', open + 1);
        if (close == std::string::npos)
            break;
        words.insert(cell.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return words;
}

// README's "Formats read" table: image types by keyword, with the keywords
// listed more than once.
struct ReadmeTable {
    std::map<std::string, std::set<std::string>> imageTypes;
    std::vector<std::string> repeated;
};

ReadmeTable readmeTable(const std::string& text)
{
    ReadmeTable table;
    std::istringstream in(text);
    std::string line;
    // Skip to the heading, then to the table's first row, which names the columns.
    while (std::getline(in, line) && line != "## Formats read") {
    }
    while (std::getline(in, line) && line.rfind("|", 0) != 0) {
    }
    const std::vector<std::string> header = cellsOfRow(line);
    const auto column = [&](const char* name) {
        // A column name that is not there gives header.size(), which the next check turns into an
        // empty table.
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const size_t keyword = column("keyword");
    const size_t imageType = column("image type");
    if (keyword >= header.size() || imageType >= header.size())
        return table;
    std::getline(in, line);  // the alignment row
    while (std::getline(in, line) && line.rfind("|", 0) == 0) {
        const std::vector<std::string> cells = cellsOfRow(line);
        // Rows too short to have both columns are skipped.
        if (cells.size() <= std::max(keyword, imageType))
            continue;
        // A keyword cell may hold several keywords, and each one gets the row's image types; a
        // keyword seen again replaces the earlier row and is recorded as repeated.
        for (const std::string& k : quoted(cells[keyword])) {
            if (table.imageTypes.count(k))
                table.repeated.push_back(k);
            table.imageTypes[k] = quoted(cells[imageType]);
        }
    }
    return table;
}

TEST(FormatsTable, ReadmeListsEveryFamilyAndNoOther)
{
    const std::string text = qtest::slurp(std::string(QUORBIN_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(text.empty());
    const ReadmeTable readme = readmeTable(text);
    ASSERT_FALSE(readme.imageTypes.empty())
        << "README's \"## Formats read\" needs a table with a \"keyword\" and an \"image type\" column";
    // gtest streams the message only on failure, so front() runs only when repeated is not empty.
    EXPECT_TRUE(readme.repeated.empty()) << "listed twice in README: " << readme.repeated.front();

    std::set<std::string> keywords;
    for (const QX::Format& f : QX::formats()) {
        keywords.insert(f.keyword);
        auto row = readme.imageTypes.find(f.keyword);
        if (row == readme.imageTypes.end()) {
            ADD_FAILURE() << "README's format table has no row for `" << f.keyword << "`";
            continue;
        }
        EXPECT_EQ(row->second, std::set<std::string>(f.displayNames.begin(), f.displayNames.end()))
            << "image types of `" << f.keyword << "` in README";
    }
    // The reverse check: a README row whose keyword no family has.
    for (const auto& row : readme.imageTypes)
        EXPECT_TRUE(keywords.count(row.first)) << "README lists `" << row.first << "`, which no family has";
}

// Every family is reached by at least one committed seed of the fuzz targets:
// the load driver hands the seed to that family's reader, or a reader hands
// it over to that family's (whether the reader then accepts it or not).
TEST(FormatsTable, EveryFamilyHasAFuzzSeed)
{
    const std::string corpus = std::string(QUORBIN_SOURCE_DIR) + "/fuzz/corpus";
    std::vector<std::string> seeds;
    // The corpus holds one folder per fuzz target, each with seed files; entries starting with a
    // dot are skipped.
    if (DIR* targets = opendir(corpus.c_str())) {
        while (dirent* t = readdir(targets)) {
            if (t->d_name[0] == '.')
                continue;
            const std::string folder = corpus + "/" + t->d_name;
            if (DIR* files = opendir(folder.c_str())) {
                while (dirent* f = readdir(files))
                    if (f->d_name[0] != '.')
                        seeds.push_back(folder + "/" + f->d_name);
                closedir(files);
            }
        }
        closedir(targets);
    }
    ASSERT_FALSE(seeds.empty()) << corpus;

    const QX::ConsoleMode mode = QX::consoleMode();
    // The console is silenced while seeds load and restored after the loop.
    QX::setConsoleMode(QX::ConsoleMode::Silent);
    std::map<std::string, std::string> reached;  // keyword -> a seed
    for (const std::string& seed : seeds) {
        QX::Probe probe;
        if (!QX::readProbe(seed, probe))
            continue;
        // A family counts as reached if the probe chooses it, or if the record ends up in it after
        // loadHeader; emplace keeps the first seed found for each keyword.
        if (const QX::Format* row = QX::chooseFormat(probe))
            reached.emplace(row->keyword, seed);
        QX::Tarvex record;
        try {
            record.loadHeader(seed.c_str());
            if (const QX::Format* row = QX::formatOfRecord(record))
                reached.emplace(row->keyword, seed);
        } catch (QX::TarvexException&) {
        }
    }
    QX::setConsoleMode(mode);
    for (const QX::Format& f : QX::formats())
        EXPECT_TRUE(reached.count(f.keyword)) << "no seed in fuzz/corpus/ reaches the reader of `" << f.keyword
                                              << "`";
}

}  // namespace
