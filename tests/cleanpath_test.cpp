/*
 * Table tests for two path helpers. CleanPath works purely on the text: it collapses repeated
 * slashes, drops "." elements, lets ".." remove the element before it, keeps ".." at root as root,
 * and turns the empty path into ".". ResolvePath joins a relative path onto the working directory
 * and cleans the result, leaves an absolute path exactly as typed, and leaves the path relative
 * when no working directory is known.
 */
#include "cmd/velkit/cleanpath.h"

#include <gtest/gtest.h>

namespace velkit {
namespace {

struct CleanCase {
  std::string_view path;
  std::string_view cleaned;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.path); }

class CleanPathCases : public ::testing::TestWithParam<CleanCase> {};

// Each case is also fed back in, because cleaning an already cleaned path must change nothing.
TEST_P(CleanPathCases, CleansLexically) {
  EXPECT_EQ(CleanPath(GetParam().path), GetParam().cleaned);
  // Cleaning is idempotent.
  EXPECT_EQ(CleanPath(GetParam().cleaned), GetParam().cleaned);
}

// "a/../../b": a and the first .. cancel, and the second .. has nothing left to cancel in a
// relative path, so it is kept as "../b". In "/../../x.db" both .. elements stop at root. Names
// like "..." or ".b", and "?", get no special treatment.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanPathCases,
    ::testing::Values(CleanCase{"", "."}, CleanCase{".", "."}, CleanCase{"/", "/"}, CleanCase{"//", "/"},
                      CleanCase{"/srv/data//x.db", "/srv/data/x.db"}, CleanCase{"/srv/./x.db/", "/srv/x.db"},
                      CleanCase{"/srv/data/../x.db", "/srv/x.db"}, CleanCase{"/../../x.db", "/x.db"},
                      CleanCase{"/..", "/"}, CleanCase{"a/b/../..", "."}, CleanCase{"a/../../b", "../b"},
                      CleanCase{"../../a", "../../a"}, CleanCase{"./a/./b/.", "a/b"}, CleanCase{"...", "..."},
                      CleanCase{"a/.b/..c", "a/.b/..c"}, CleanCase{"/srv/x?mode=ro", "/srv/x?mode=ro"}));

struct ResolveCase {
  std::string_view path;
  // nullopt stands for an unknown working directory.
  std::optional<std::string> working_directory;
  std::string_view resolved;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.path); }

class ResolvePathCases : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePathCases, MakesRelativePathsAbsolute) {
  EXPECT_EQ(ResolvePath(GetParam().path, GetParam().working_directory), GetParam().resolved);
}

// "../x.db" on "/srv/app" joins to "/srv/app/../x.db" and cleans to "/srv/x.db". The empty path
// joins to the working directory itself.
INSTANTIATE_TEST_SUITE_P(Cases, ResolvePathCases,
                         ::testing::Values(ResolveCase{"data/lumarch.db", "/srv", "/srv/data/lumarch.db"},
                                           ResolveCase{"data//x.db", "/srv", "/srv/data/x.db"},
                                           ResolveCase{"", "/srv", "/srv"},
                                           ResolveCase{"../x.db", "/srv/app", "/srv/x.db"},
                                           ResolveCase{"x.db", "/", "/x.db"},
                                           // An absolute path is taken exactly as typed, not cleaned.
                                           ResolveCase{"/srv//data/../x.db", "/tmp", "/srv//data/../x.db"},
                                           // Without a working directory the path stays relative.
                                           ResolveCase{"data/x.db", std::nullopt, "data/x.db"}));

}  // namespace
}  // namespace velkit
