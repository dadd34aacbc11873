#include "tests/support/startup.h"

namespace vyntest {

VynStartOptions StartedVyn::TestOptions() {
    VynStartOptions options;
    options.guiUserInteraction = false;
    return options;
}

StartedVyn::StartedVyn(VynStartOptions options) {
    if (ScriptedKfsUser::Current() == nullptr)
        own_.reset(new ScriptedKfsUser);
    if (options.userInteraction == nullptr)
        options.userInteraction = &ScriptedKfsUser::Interaction();
    if (options.personalServices == nullptr)
        options.personalServices = &ScriptedKfsUser::Personal();
    status_ = StartVyn(options);
}

StartedVyn::~StartedVyn() {
    StopVyn();
    // A stand-in of the test's own that outlives the start keeps answering.
    if (own_ == nullptr && ScriptedKfsUser::Current() != nullptr) {
        RegisterKfsUserInteraction(&ScriptedKfsUser::Interaction());
        RegisterKfsPersonalServices(&ScriptedKfsUser::Personal());
    }
}

} // namespace vyntest
