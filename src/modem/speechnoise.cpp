// codec2's speech decoder calls codec2_rand, which the library exports and
// calls through the dynamic linker: the station's definition takes the
// calls, and gives each one to the generator the calling thread has chosen,
// or else to the library's own.
#include "modem/speechnoise.h"

#include <dlfcn.h>

namespace {

thread_local unsigned long *chosen = nullptr;

using Rand = int (*)();

}  // namespace

void drawSpeechNoiseFrom(unsigned long *state) { chosen = state; }

// A modem's own generator is of the library's kind: the C standard's example.
extern "C" int codec2_rand() {
    unsigned long *state = chosen;
    if (state == nullptr) {
        static const Rand own = reinterpret_cast<Rand>(dlsym(RTLD_NEXT, "codec2_rand"));
        if (own != nullptr) return own();
        // a codec2 linked in statically has no definition after ours: the
        // process then keeps one generator of the same kind
        static unsigned long single = 1;
        state = &single;
    }
    *state = *state * 1103515245ul + 12345ul;
    return static_cast<int>((*state / 65536) % 32768);
}
