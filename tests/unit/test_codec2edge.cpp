// codec2's edge: the text-callback registrations the station defines find
// codec2's own behind them, and say so, without calling nothing, where there
// is none.
#include <gtest/gtest.h>

#include <string>

#include "modem/codec2edge.h"

TEST(Codec2Edge, FindsCodec2sOwnRegistrationBehindTheStations) {
    for (const char *name : {"freedv_set_callback_txt", "freedv_set_callback_txt_sym"}) {
        testing::internal::CaptureStderr();
        void *own = codec2Own(name, "unused");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(own, nullptr) << name;
        EXPECT_NE(own, reinterpret_cast<void *>(&freedv_set_callback_txt)) << name << " is the station's own";
        EXPECT_NE(own, reinterpret_cast<void *>(&freedv_set_callback_txt_sym)) << name << " is the station's own";
    }
}

TEST(Codec2Edge, ANameWithNothingBehindItIsSaidOnceAndNotCalled) {
    testing::internal::CaptureStderr();
    void *own = codec2Own("freedv_set_callback_txt_kestrel_absent", "callsigns sent as reliable text are not decoded");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(said, "codec2's own freedv_set_callback_txt_kestrel_absent was not found: "
                    "callsigns sent as reliable text are not decoded\n");
}
