// The console controller: both kinds of message box become one message-level log record
// each, verbatim, named after the handler; nothing is merged; a rebind leaves one binding
// per id; a destroyed controller receives nothing.
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "control/ConsoleController.h"
#include "records/MessageBoxEvent.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps level, text, source file and function of every record.
class RecordCapture : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        std::string text, file, func;
    };
    // Becomes the active log target when constructed and restores the previous target when
    // destroyed, so records reach `records` only while one fixture exists.
    RecordCapture() : previous(wxLog::SetActiveTarget(this)) {}
    ~RecordCapture() override { wxLog::SetActiveTarget(previous); }
    std::vector<Record> records;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        // Null filename or function pointers are stored as empty strings.
        records.push_back({level, msg.utf8_string(), info.filename ? info.filename : "", info.func ? info.func : ""});
    }

private:
    // The target that was active before, put back by the destructor.
    wxLog* previous;
};

void postBox(int id, const wxString& text, int style)
{
    EventBus::postPayload(id, MessageBoxEvent(text, style));
}

struct ConsoleControllerTest : ::testing::Test {
    // Pending events are flushed before and after each test, so events posted in one test are
    // handled within it.
    void SetUp() override { wxTheApp->ProcessPendingEvents(); }
    void TearDown() override { wxTheApp->ProcessPendingEvents(); }
    RecordCapture capture;
};

TEST_F(ConsoleControllerTest, EachMessageBoxIsOneVerbatimMessageRecord)
{
    ConsoleController controller("OSEventLog", nullptr, false);
    // The same text goes to both ids. It holds printf-style markers and a percent sign, which must
    // come out verbatim, not formatted.
    const wxString text = wxString::FromUTF8("Server says %s %d 100% \xe2\x82\xac");
    postBox(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, text, 516);
    postBox(EVT_DISPLAY_SINGLE_MESSAGE_BOX, text, 260);
    // Identical text and style on the coalescable id still has to give a second record.
    postBox(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, text, 516);  // the same again: not merged
    wxTheApp->ProcessPendingEvents();

    const char* const handlers[] = {"handleDisplayCoalescableMessageBox", "handleDisplaySingleMessageBox",
                                    "handleDisplayCoalescableMessageBox"};
    ASSERT_EQ(capture.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(capture.records[i].level, wxLOG_Message);
        EXPECT_EQ(capture.records[i].text, text.utf8_string());
        // The recorded source file is the bare name "ConsoleController", and the function is the
        // handler that took the event.
        EXPECT_EQ(capture.records[i].file, "ConsoleController");
        EXPECT_EQ(capture.records[i].func, handlers[i]);
    }
}

TEST_F(ConsoleControllerTest, RebindKeepsOneBindingPerIdAndDestructionEndsThem)
{
    auto controller = std::make_unique<ConsoleController>("", nullptr, true);
    // Two rebinds before any event; if a rebind added a binding instead of replacing one, each
    // post would log more than once and the count would exceed 2.
    controller->rebindMessageBoxHandlers();
    controller->rebindMessageBoxHandlers();
    postBox(EVT_DISPLAY_SINGLE_MESSAGE_BOX, "once", 516);
    postBox(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, "twice", 516);
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].text, "once");
    EXPECT_EQ(capture.records[1].text, "twice");

    // Destroying the controller must drop its bindings, so the two posts after it add no record.
    controller.reset();
    postBox(EVT_DISPLAY_SINGLE_MESSAGE_BOX, "after", 516);
    postBox(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, "after", 516);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(capture.records.size(), 2u);
}

TEST_F(ConsoleControllerTest, NothingIsLoggedWhenTheMessageLevelIsOff)
{
    ConsoleController controller("", nullptr, false);
    const wxLogLevel saved = wxLog::GetLogLevel();
    // wxLOG_Warning ranks below wxLOG_Message, so message-level records are filtered out before
    // they reach the capture.
    wxLog::SetLogLevel(wxLOG_Warning);
    postBox(EVT_DISPLAY_SINGLE_MESSAGE_BOX, "quiet", 516);
    wxTheApp->ProcessPendingEvents();
    // Restored right after processing, so the lowered level does not carry over to later tests.
    wxLog::SetLogLevel(saved);
    EXPECT_TRUE(capture.records.empty());
}

}  // namespace
