/*
 * Checks that text arriving in pieces comes out as whole lines without their line feeds, and that
 * a line over the limit is dropped. The helper feeds all pieces to one LineReader in order and
 * collects what it hands out; a rest without a line feed appears only if finish is called.
 */
#include "line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvell {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& pieces, std::size_t max_line,
                                  bool finish = false) {
    std::vector<std::string> lines;
    // Makes a copy, because the view need not stay valid after the call.
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    LineReader reader(max_line);
    for (const std::string& piece : pieces) {
        reader.take(piece, keep);
    }
    if (finish) {
        reader.finish(keep);
    }
    return lines;
}

// A stream cut anywhere gives the same lines; an overlong one is dropped whole, and the reader
// goes on with the next.
TEST(LineReaderTest, LinesSurviveAnyCutAndOverlongOnesAreDroppedWhole) {
    const std::vector<std::string> whole = {"opening /a b\n", "", "x\n", "\n", "last"};
    std::string stream;
    for (const auto& piece : whole) {
        stream += piece;
    }
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(lines_of({stream.substr(0, cut), stream.substr(cut)}, 16),
                  (std::vector<std::string>{"opening /a b", "x", ""}))
            << cut;
    }
    // The 17 characters pass the limit of 16, and the "y" of the next piece still belongs to that
    // line, so it must go too.
    EXPECT_EQ(lines_of({"short\n", std::string(17, 'y'), "y\nafter\n"}, 16),
              (std::vector<std::string>{"short", "after"}));
    EXPECT_EQ(lines_of({std::string(16, 'z') + "\n"}, 16),
              (std::vector<std::string>{std::string(16, 'z')}));
}

TEST(LineReaderTest, FinishTakesALastLineWithoutItsLineFeed) {
    EXPECT_EQ(lines_of({"one\ntwo"}, 16, true), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(lines_of({"one\n"}, 16, true), (std::vector<std::string>{"one"}));
    // finish must not hand out the rest of an overlong line.
    EXPECT_EQ(lines_of({"one\n", std::string(20, 'w')}, 16, true),
              (std::vector<std::string>{"one"}));
    std::vector<std::string> each;
    for_each_line("a\n\nb", 16, [&](std::string_view line) { each.emplace_back(line); });
    EXPECT_EQ(each, (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace corvell
