// codec2's edge: the text-callback registrations the station defines hand
// each call on to codec2's own, and where there is none behind them they say
// so once and call nothing.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <string>
#include <vector>

#include "modem/codec2edge.h"

namespace {

using SetTxt = void (*)(struct freedv *, freedv_callback_rx, freedv_callback_tx, void *);

char sent(void *) { return 'k'; }

char countedSent(void *state) {
    ++*static_cast<int *>(state);
    return 'k';
}

TEST(Codec2Edge, FindsCodec2sOwnRegistrationsBehindTheStations) {
    for (const char *name : {"freedv_set_callback_txt", "freedv_set_callback_txt_sym"}) {
        testing::internal::CaptureStderr();
        void *own = codec2Own(name, "unused");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(own, nullptr) << name;
        EXPECT_NE(own, reinterpret_cast<void *>(&freedv_set_callback_txt)) << name << " is the station's own";
        EXPECT_NE(own, reinterpret_cast<void *>(&freedv_set_callback_txt_sym)) << name << " is the station's own";
    }
    // The station's registration reaches the modem: it asks for the text.
    struct freedv *f = freedv_open(FREEDV_MODE_1600);
    ASSERT_NE(f, nullptr);
    int asked = 0;
    EXPECT_TRUE(setTextCallbacks(f, nullptr, countedSent, &asked));
    std::vector<short> speech(static_cast<size_t>(freedv_get_n_speech_samples(f))), modem(speech.size());
    for (int i = 0; i < 50; i++) freedv_tx(f, modem.data(), speech.data());
    EXPECT_GT(asked, 0);
    freedv_close(f);
}

TEST(Codec2Edge, WithNoCodec2RegistrationBehindItTheHookSaysSoOnceAndCallsNothing) {
    // The edge loaded after codec2, linked to no codec2 of its own: nothing
    // comes after it.
    void *alone = dlopen(KESTREL_EDGE_ALONE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(alone, nullptr) << dlerror();
    const auto hook = reinterpret_cast<SetTxt>(dlsym(alone, "freedv_set_callback_txt"));
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(reinterpret_cast<void *>(hook), reinterpret_cast<void *>(&freedv_set_callback_txt));
    struct freedv *f = freedv_open(FREEDV_MODE_1600);
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    hook(f, nullptr, sent, nullptr);
    hook(f, nullptr, sent, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "codec2's own freedv_set_callback_txt was not found: the modem's text is neither heard nor sent\n");
    freedv_close(f);
    dlclose(alone);
}

}  // namespace
