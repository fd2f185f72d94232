/*
 * Pins down how windows and list boxes answer messages, and how list items are saved to and loaded
 * from text sections. Each test makes its own Dialog, a parent window with a list box under
 * kListId, and talks to the box through messages as an application would. The saving tests compare
 * the text that SaveListItems puts in a temporary file; the loading tests give LoadListItems a
 * name and a suffix that, joined and followed by .TXT, make the path of such a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "escgp/text_store.h"
#include "internal/owned.h"
#include "support/test_files.h"

namespace {

using escgp::UniqueFd;
using escgp::test::ReadFile;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// Section names carry this number padded to five digits: the box's second item is saved under
// FILES_00101_00001.
constexpr uint16_t kListId = 101;

// A parent window with one list box child, destroyed on scope exit.
class Dialog {
public:
    // Members are initialised in the order they are declared, so parent_ must stay declared before
    // list_, which needs it. Only the parent is destroyed later; the box goes with it.
    Dialog() : parent_(EscGpCreateWindow(0, 1)), list_(EscGpCreateListBox(parent_, kListId)) {}
    ~Dialog() { EscGpDestroyWindow(parent_); }
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    HWND parent() const { return parent_; }
    HWND list() const { return list_; }

    MRESULT Insert(const std::string& text, MPARAM at = LIT_END) const {
        return EscGpSendMsg(list_, LM_INSERTITEM, at, reinterpret_cast<MPARAM>(text.c_str()));
    }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        const MRESULT count = EscGpSendMsg(list_, LM_QUERYITEMCOUNT, 0, 0);
        for (MRESULT n = 0; n < count; ++n) {
            char text[1024];
            // The item's index and the buffer's size share one parameter as two shorts. The size
            // counts the closing zero, so a text longer than 1023 bytes would come back cut.
            EscGpSendMsg(list_, LM_QUERYITEMTEXT, ESCGP_MPFROM2SHORT(n, sizeof text),
                         reinterpret_cast<MPARAM>(text));
            items.emplace_back(text);
        }
        return items;
    }

private:
    HWND parent_;
    HWND list_;
};

using Items = std::vector<std::string>;

TEST(WindowModel, ParentFindsItsListBoxByIdentifier) {
    const Dialog dialog;
    ASSERT_NE(dialog.parent(), 0u);
    ASSERT_NE(dialog.list(), 0u);
    const HWND other = EscGpCreateWindow(dialog.parent(), 7);
    EXPECT_EQ(EscGpWindowFromID(dialog.parent(), kListId), dialog.list());
    EXPECT_EQ(EscGpWindowFromID(dialog.parent(), 7), other);
    EXPECT_EQ(EscGpWindowFromID(dialog.parent(), 102), 0u);
    EXPECT_EQ(EscGpWindowFromID(dialog.list(), kListId), 0u);
    EXPECT_EQ(EscGpWindowFromID(0, kListId), 0u);
    EXPECT_EQ(EscGpCreateListBox(123456789, 1), 0u) << "made a child of no window";
    EXPECT_EQ(EscGpSendMsg(other, LM_QUERYITEMCOUNT, 0, 0), 0u) << "a plain window answered";
}

TEST(WindowModel, InsertCountAndTextMessages) {
    const Dialog dialog;
    // An insert answers with the position the item got. The box grows as b, then b d, then a b d,
    // and c at position 2 lands before d.
    EXPECT_EQ(dialog.Insert("b"), 0u);
    EXPECT_EQ(dialog.Insert("d"), 1u);
    EXPECT_EQ(dialog.Insert("a", 0), 0u);
    EXPECT_EQ(dialog.Insert("c", 2), 2u);
    // With four items, position 9 lies past the end. This and the null text below are refused, and
    // the count must still be 4 afterwards.
    EXPECT_EQ(dialog.Insert("x", 9), LIT_ERROR);
    EXPECT_EQ(EscGpSendMsg(dialog.list(), LM_INSERTITEM, 0, 0), LIT_ERROR);
    EXPECT_EQ(EscGpSendMsg(dialog.list(), LM_QUERYITEMCOUNT, 0, 0), 4u);
    EXPECT_EQ(dialog.Items(), (Items{"a", "b", "c", "d"}));
    EXPECT_EQ(EscGpSendMsg(dialog.list(), 0x0170, 0, 0), 0u);
}

TEST(WindowModel, ItemTextIsCutToTheBufferSize) {
    const Dialog dialog;
    dialog.Insert("abcdef");
    char text[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    EXPECT_EQ(EscGpSendMsg(dialog.list(), LM_QUERYITEMTEXT, ESCGP_MPFROM2SHORT(0, 4),
                           reinterpret_cast<MPARAM>(text)),
              3u);
    // A size of 4 holds three characters and the closing zero, and the four bytes behind must keep
    // their marks. The length 8 is passed because the expected text has a zero byte inside.
    EXPECT_EQ(std::string(text, 8), std::string("abc\0####", 8));
    EXPECT_EQ(EscGpSendMsg(dialog.list(), LM_QUERYITEMTEXT, ESCGP_MPFROM2SHORT(5, 8),
                           reinterpret_cast<MPARAM>(text)),
              0u);
    EXPECT_EQ(text[0], '\0') << "a missing item must read as empty";
    text[0] = '#';
    EXPECT_EQ(EscGpSendMsg(dialog.list(), LM_QUERYITEMTEXT, ESCGP_MPFROM2SHORT(0, 0),
                           reinterpret_cast<MPARAM>(text)),
              0u);
    // A size of 0 leaves no room even for the closing zero, so the buffer must not be touched.
    EXPECT_EQ(text[0], '#');
}

TEST(WindowModel, DestroyedWindowsAndTheirChildrenAnswerNothing) {
    HWND list = 0;
    HWND parent = 0;
    {
        const Dialog dialog;
        dialog.Insert("a");
        list = dialog.list();
        parent = dialog.parent();
    }
    EXPECT_EQ(EscGpSendMsg(list, LM_QUERYITEMCOUNT, 0, 0), 0u);
    EXPECT_EQ(EscGpWindowFromID(parent, kListId), 0u);
    EXPECT_EQ(EscGpDestroyWindow(list), 1u);
    const Dialog next;
    EXPECT_NE(next.list(), list) << "a destroyed window's handle was handed out again";
    EXPECT_NE(next.parent(), parent);
}

TEST(WindowModel, ListBoxHoldsAtMost32767Items) {
    const Dialog dialog;
    // ASSERT ends the test at the first wrong position instead of reporting thousands. The full
    // box then answers LIT_MEMERROR, which differs from the LIT_ERROR given for a bad position.
    for (uint32_t n = 0; n < ESCGP_LIST_BOX_MAX_ITEMS; ++n) ASSERT_EQ(dialog.Insert("i"), n);
    EXPECT_EQ(dialog.Insert("one too many"), LIT_MEMERROR);
}

// Saves the box to a file and returns its bytes. The folder vanishes on return, so the text is
// handed back as a copy; the inner block ends the descriptor's life before the file is read.
std::string SavedText(const Dialog& dialog, uint32_t* result = nullptr) {
    TempDir dir;
    const std::string path = dir / "list.TXT";
    {
        UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        const uint32_t r = SaveListItems(fd.get(), dialog.parent(), kListId);
        if (result) *result = r;
    }
    const auto bytes = ReadFile(path);
    return {bytes.begin(), bytes.end()};
}

TEST(ListItems, SaveWritesOneSectionPerItemWithCrLf) {
    const Dialog dialog;
    dialog.Insert("alpha");
    dialog.Insert("beta");
    uint32_t result = 9;
    EXPECT_EQ(SavedText(dialog, &result),
              "[FILES_00101_00000]\r\nalpha\r\n[FILES_00101_00001]\r\nbeta\r\n");
    EXPECT_EQ(result, 0u);
}

TEST(ListItems, SaveOfEmptyOrMissingListBoxWritesNothing) {
    const Dialog dialog;
    uint32_t result = 9;
    EXPECT_EQ(SavedText(dialog, &result), "");
    EXPECT_EQ(result, 0u);
    TempDir dir;
    UniqueFd fd{::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600)};
    // An identifier without a box and a null parent both count as success with nothing written,
    // just like an empty box.
    EXPECT_EQ(SaveListItems(fd.get(), dialog.parent(), 999), 0u);
    EXPECT_EQ(SaveListItems(fd.get(), 0, kListId), 0u);
    EXPECT_TRUE(ReadFile(dir / "f").empty());
}

TEST(ListItems, SaveCutsItemsTo259BytesAndKeepsPercentSigns) {
    const Dialog dialog;
    // The long item loses 41 of its 300 bytes but still gets its line end. The second item would
    // come out changed if texts were used as a printf format.
    dialog.Insert(std::string(300, 'L'));
    dialog.Insert("100%s%n");
    EXPECT_EQ(SavedText(dialog), "[FILES_00101_00000]\r\n" + std::string(259, 'L') +
                                     "\r\n[FILES_00101_00001]\r\n100%s%n\r\n");
}

TEST(ListItems, SaveReportsAFailedWrite) {
    const Dialog dialog;
    dialog.Insert("alpha");
    // On Linux, writes to /dev/full fail for lack of space, which gives a real write error without
    // filling a disk. The -1 below covers a descriptor that is not open.
    UniqueFd full{::open("/dev/full", O_WRONLY)};
    ASSERT_TRUE(full) << "have no /dev/full";
    EXPECT_EQ(SaveListItems(full.get(), dialog.parent(), kListId), 1u);
    EXPECT_EQ(SaveListItems(-1, dialog.parent(), kListId), 1u);
}

TEST(ListItems, SavedItemsLoadBackInReverseOrderAboveExistingOnes) {
    TempDir dir;
    const Dialog source;
    for (const char* item : {"alpha", "beta", "100% [x]"}) source.Insert(item);
    {
        UniqueFd fd{::open((dir / "LISTS01.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        ASSERT_EQ(SaveListItems(fd.get(), source.parent(), kListId), 0u);
    }
    const std::string name = dir / "LISTS";
    const Dialog target;
    target.Insert("kept");
    // The suffix comes before the name in this call.
    EXPECT_EQ(LoadListItems(nullptr, "01", name.c_str(), target.parent(), kListId), 0u);
    // This is the order that inserting each loaded item at position 0 gives: alpha kept, then beta
    // alpha kept, then the third item on top of those.
    EXPECT_EQ(target.Items(), (Items{"100% [x]", "beta", "alpha", "kept"}));

    // The texts are now cached: a second load gives the same even without the text's sections.
    WriteFile(dir / "LISTS01.TXT", {});
    const Dialog again;
    EXPECT_EQ(LoadListItems(nullptr, "01", name.c_str(), again.parent(), kListId), 0u);
    EXPECT_EQ(again.Items(), (Items{"100% [x]", "beta", "alpha"}));
}

TEST(ListItems, LoadOnlyTakesItsOwnListAndStopsAtTheFirstGap) {
    TempDir dir;
    const std::string text =
        "[FILES_00102_00000]\r\nother list\r\n[FILES_00101_00000]\r\nzero\r\n"
        "[FILES_00101_00002]\r\ntwo\r\n";
    // The section of list 102 comes first and must be passed over. List 101 has items 0 and 2 but
    // no 1, so loading ends after "zero" and "two" is not reached.
    WriteFile(dir / "L01.TXT", {text.begin(), text.end()});
    const Dialog dialog;
    EXPECT_EQ(LoadListItems(nullptr, "01", (dir / "L").c_str(), dialog.parent(), kListId), 0u);
    EXPECT_EQ(dialog.Items(), Items{"zero"});
}

TEST(ListItems, LoadWithoutAStoreChangesNothing) {
    TempDir dir;
    const Dialog dialog;
    dialog.Insert("kept");
    EXPECT_EQ(LoadListItems(nullptr, "01", (dir / "missing").c_str(), dialog.parent(), kListId), 0u);
    EXPECT_EQ(dialog.Items(), Items{"kept"});
    // Loading from a name that has no files answers 0, and must not leave a new store behind as a
    // side effect.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing01.INI"));
}

}  // namespace
