// The host layer's fast paths against the plain behaviour they stand in for:
// directory listings kept from one search (or case-blind chdir) to the next,
// and the dropping of CRs from large blocks of text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos.h"
#include "listing.h"
#include "scratch.h"

namespace {

using scratch::host_cwd;
using scratch::write_raw;

std::vector<std::string> find_all(const char *spec) {
    std::vector<std::string> names;
    dos::ffblk block;
    for (int rc = dos::findfirst(spec, &block, 0); rc == 0; rc = dos::findnext(&block)) names.push_back(block.ff_name);
    return names;
}

using names = std::vector<std::string>;

// Directories made once, whose listings are kept at once (the layer need
// not wait for coarse change times here: the suite's file systems keep
// them to the nanosecond); each test changes one of them.
class KeptListing : public ::testing::Test {
protected:
    static scratch::Dir *dir_;
    static std::string root_;
    static time_t settle_;

    static void SetUpTestSuite() {
        dir_ = new scratch::Dir("hot_path_test", scratch::Dir::stay);
        root_ = dir_->path();
        for (const char *dir : {"create", "remove", "rename", "search", "enter"}) {
            std::string d = root_ + "/" + dir;
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            write_raw(d + "/foo.h", "");
            write_raw(d + "/bar.h", "");
        }
        ASSERT_EQ(mkdir((root_ + "/enter/sub").c_str(), 0755), 0);
        settle_ = dos::listing_settle;
        dos::listing_settle = -1;
    }
    static void TearDownTestSuite() {
        dos::listing_settle = settle_;
        delete dir_;
        dir_ = nullptr;
    }

    std::string saved_ = host_cwd();
    void enter(const char *dir) { ASSERT_EQ(::chdir((root_ + "/" + dir).c_str()), 0); }
    void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }
};
scratch::Dir *KeptListing::dir_;
std::string KeptListing::root_;
time_t KeptListing::settle_;

TEST_F(KeptListing, NamesCreatedLaterAreFound) {
    enter("create");
    EXPECT_EQ(find_all("FOO.H"), names{"foo.h"});
    EXPECT_EQ(find_all("*.H"), (names{"bar.h", "foo.h"}));
    write_raw("Foo.h", "");
    EXPECT_EQ(find_all("FOO.H"), (names{"Foo.h", "foo.h"}));
    // And at once again: where time stamps are coarse, within the same tick.
    write_raw("FOO.h", "");
    EXPECT_EQ(find_all("FOO.H"), (names{"FOO.h", "Foo.h", "foo.h"}));
    write_raw("baz.h", "");
    EXPECT_EQ(find_all("*.H"), (names{"FOO.h", "Foo.h", "bar.h", "baz.h", "foo.h"}));
}

TEST_F(KeptListing, RemovedAndRenamedNamesAreGone) {
    enter("remove");
    EXPECT_EQ(find_all("FOO.H"), names{"foo.h"});
    ASSERT_EQ(unlink("foo.h"), 0);
    EXPECT_EQ(find_all("FOO.H"), names{});
    EXPECT_EQ(find_all("*.H"), names{"bar.h"});

    enter("rename");
    EXPECT_EQ(find_all("*.H"), (names{"bar.h", "foo.h"}));
    ASSERT_EQ(dos::rename("bar.h", "baz.h"), 0);
    EXPECT_EQ(find_all("BAR.H"), names{});
    EXPECT_EQ(find_all("BAZ.H"), names{"baz.h"});
    ASSERT_EQ(unlink("baz.h"), 0);
    ASSERT_EQ(mkdir("baz.h", 0755), 0);  // a directory under the name: never a match
    EXPECT_EQ(find_all("BAZ.H"), names{});
}

TEST_F(KeptListing, RunningSearchKeepsItsListing) {
    enter("search");
    EXPECT_EQ(find_all("*.H"), (names{"bar.h", "foo.h"}));
    dos::ffblk block;
    ASSERT_EQ(dos::findfirst("*.H", &block, 0), 0);
    EXPECT_STREQ(block.ff_name, "bar.h");
    write_raw("zzz.h", "");  // as a rewrite does in the directory it walks
    ASSERT_EQ(dos::findnext(&block), 0);
    EXPECT_STREQ(block.ff_name, "foo.h");
    EXPECT_NE(dos::findnext(&block), 0);
    EXPECT_EQ(find_all("*.H"), (names{"bar.h", "foo.h", "zzz.h"}));
}

TEST_F(KeptListing, CaseBlindChdirSeesNewSpellings) {
    enter("enter");
    std::string here = host_cwd();
    ASSERT_EQ(dos::chdir("SUB"), 0);
    EXPECT_EQ(host_cwd(), here + "/sub");
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ASSERT_EQ(mkdir("SUB", 0755), 0);
    ASSERT_EQ(dos::chdir("SUB"), 0);  // the exact spelling wins
    EXPECT_EQ(host_cwd(), here + "/SUB");
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ASSERT_EQ(rmdir("SUB"), 0);
    ASSERT_EQ(rename("sub", "Sub"), 0);
    ASSERT_EQ(dos::chdir("SUB"), 0);
    EXPECT_EQ(host_cwd(), here + "/Sub");
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ASSERT_EQ(rmdir("Sub"), 0);
    EXPECT_NE(dos::chdir("SUB"), 0);
    EXPECT_EQ(host_cwd(), here);
}

// CRs are dropped sixteen or thirty-two bytes at a time once a block has had
// a few: text of every density of CRs, lone and in runs, must still come out without them.
TEST(TextStream, DropsEveryCrAtAnyDensity) {
    scratch::Dir dir("hot_path_test", scratch::Dir::stay);
    const std::string file = dir.at("text");
    const char *templ = file.c_str();
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        size_t size = round < 30 ? random() % 300 : random() % 300000;
        unsigned density = random() % 17;  // in sixteenths, up to all CRs
        std::string bytes, text;
        while (bytes.size() < size) {
            char c = random() % 16 < density ? '\r' : "ab;*\n"[random() % 5];
            size_t run = random() % 8 == 0 ? random() % 40 : 1;
            for (size_t i = 0; i < run; ++i) {
                bytes += c;
                if (c != '\r') text += c;
            }
        }
        write_raw(templ, bytes);
        FILE *f = dos::fopen(templ, "r");
        ASSERT_NE(f, nullptr);
        std::string got(bytes.size() + 1, '\0');
        got.resize(fread(&got[0], 1, got.size(), f));
        fclose(f);
        ASSERT_TRUE(got == text) << "round " << round << ", " << bytes.size() << " bytes, density " << density;
    }
}

}  // namespace
