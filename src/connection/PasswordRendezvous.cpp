#include "connection/PasswordRendezvous.h"

#include "app/EventBus.h"
#include "app/EventIds.h"

#include <wx/thread.h>

#include <mutex>
#include <set>

namespace {

std::mutex registryMutex;
std::set<const bool*> liveQuestions;  // the done flags of askers still waiting
thread_local std::function<bool()> threadGiveUp;  // this thread's GiveUpScope, if any

}  // namespace

PasswordRendezvous::GiveUpScope::GiveUpScope(std::function<bool()> giveUp)
{
    threadGiveUp = std::move(giveUp);
}

PasswordRendezvous::GiveUpScope::~GiveUpScope()
{
    threadGiveUp = nullptr;
}

wxString PasswordRendezvous::ask(const wxString& prompt, const std::function<bool()>& abandon)
{
    const std::function<bool()> giveUp = threadGiveUp;
    auto givenUp = [&] { return (abandon && abandon()) || (giveUp && giveUp()); };
    // Nobody would take the answer: the main thread is not asked at all.
    if (givenUp())
        return wxString();
    wxMutex mutex;
    wxCondition condition(mutex);
    bool done = false;
    wxString answerText;

    GetPasswordPayload question;
    question.prompt = prompt;
    question.mutex = &mutex;
    question.condition = &condition;
    question.done = &done;
    question.answer = &answerText;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        liveQuestions.insert(&done);
    }
    EventBus::postPayload(EVT_SYNCHRONOUS_GET_PASSWORD, question);
    {
        wxMutexLocker lock(mutex);
        while (!done && !givenUp())
            condition.WaitTimeout(100);
    }
    // Once unregistered nobody touches the objects above; the question mutex is not
    // held here, so an answer in progress can finish first.
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        liveQuestions.erase(&done);
    }
    wxMutexLocker lock(mutex);
    return done ? answerText : wxString();
}

void PasswordRendezvous::answer(const GetPasswordPayload& question, const wxString& text)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!question.mutex || !question.condition || !question.done || !question.answer ||
        liveQuestions.count(question.done) == 0)
        return;
    wxMutexLocker questionLock(*question.mutex);
    *question.answer = text;
    *question.done = true;
    question.condition->Signal();
}
