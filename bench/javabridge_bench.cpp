// The host's GetImage of a whole 2176 x 1792 16-bit frame through the JNI bridge (the C function
// fills the bridge's kept native buffer, one region copy into the Java array) against its floor, the
// same C call into a native buffer and one SetByteArrayRegion of those bytes into the same array
// (CopyFloor, limit 1.3: the call through the JVM and the bridge's checks). DirectC, the C call alone,
// is a yardstick: its buffer stays in cache and it copies nothing into the Java heap. The JVM runs in
// this process under -Xcheck:jni, as the bridge's tests run it; the bridge's call of VEXIL_get_image
// binds to the stand-in below (exported by this program), a plain copy of a stored frame as a
// session's hand-out does.
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Vexil.h"

#include "benchUtil.h"

namespace {

constexpr int kW = 2176;
constexpr int kH = 1792;
constexpr std::size_t kBytes = static_cast<std::size_t>(kW) * kH * 2;

const std::vector<unsigned char>& frame()
{
    static const std::vector<unsigned char> f = [] {
        std::vector<unsigned char> v(kBytes);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<unsigned char>((i * 131) >> 3);
        return v;
    }();
    return f;
}

struct Jvm {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jclass wrapper = nullptr;
    jmethodID getImage = nullptr;
    jbyteArray array = nullptr;

    Jvm()
    {
        std::string cp = std::string("-Djava.class.path=") + VEXILJ_CLASSES;
        std::string lp = std::string("-Djava.library.path=") + VEXILJ_DIR;
        std::string check = "-Xcheck:jni";
        JavaVMOption options[3];
        options[0].optionString = cp.data();
        options[1].optionString = lp.data();
        options[2].optionString = check.data();
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = 3;
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK)
            fail("cannot start the JVM");
        wrapper = env->FindClass("caldonvexilw/VexilWrapper");
        if (!wrapper)
            fail("cannot load caldonvexilw.VexilWrapper");
        getImage = env->GetStaticMethodID(wrapper, "GetImage", "([BIIISSS)I");
        if (!getImage)
            fail("no GetImage native");
        array = static_cast<jbyteArray>(env->NewGlobalRef(env->NewByteArray(static_cast<jsize>(kBytes))));
    }
    [[noreturn]] void fail(const char* what)
    {
        if (env && env->ExceptionCheck())
            env->ExceptionDescribe();
        std::fprintf(stderr, "javabridge_bench: %s\n", what);
        std::exit(1);
    }
    // Checked JNI wants the exception looked at after every call into Java; a call left unchecked costs
    // a printed warning and stack on the next JNI call, and would be timed with the bridge.
    jint callGetImage()
    {
        const jint rc = env->CallStaticIntMethod(wrapper, getImage, array, 16, 1, 0, static_cast<jshort>(0),
                                                 static_cast<jshort>(kW), static_cast<jshort>(kH));
        return env->ExceptionCheck() ? -1 : rc;
    }
    // The floor of the bridge's GetImage: the C call and one region copy of its bytes into the array.
    jint copyFloor(std::vector<unsigned char>& buffer)
    {
        const short rc = VEXIL_get_image(buffer.data(), 16, 1, 0, 0, kW, kH);
        if (rc == 1)
            env->SetByteArrayRegion(array, 0, static_cast<jsize>(kBytes), reinterpret_cast<const jbyte*>(buffer.data()));
        return rc;
    }
};

Jvm& jvm()
{
    static Jvm j;
    return j;
}

void BM_GetImage_Ours(benchmark::State& st)
{
    Jvm& j = jvm();
    for (auto _ : st) {
        if (j.callGetImage() != 1)
            st.SkipWithError("GetImage failed");
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytes));
}

void BM_GetImage_CopyFloor(benchmark::State& st)
{
    bench::limit(st, 1.3);
    Jvm& j = jvm();
    std::vector<unsigned char> buffer(kBytes);
    for (auto _ : st) {
        if (j.copyFloor(buffer) != 1)
            st.SkipWithError("VEXIL_get_image failed");
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytes));
}

void BM_GetImage_DirectC(benchmark::State& st)
{
    std::vector<unsigned char> buffer(kBytes);
    for (auto _ : st) {
        if (VEXIL_get_image(buffer.data(), 16, 1, 0, 0, kW, kH) != 1)
            st.SkipWithError("VEXIL_get_image failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytes));
}

// Every side must hand the host the same frame.
void check()
{
    Jvm& j = jvm();
    std::vector<unsigned char> viaJava(kBytes);
    auto arrayHoldsFrame = [&] {
        j.env->GetByteArrayRegion(j.array, 0, static_cast<jsize>(kBytes), reinterpret_cast<jbyte*>(viaJava.data()));
        return viaJava == frame();
    };
    std::vector<unsigned char> direct(kBytes);
    if (j.copyFloor(direct) != 1 || direct != frame() || !arrayHoldsFrame())
        j.fail("the floor's frame differs from the stored one");
    const std::vector<unsigned char> zeros(kBytes, 0);
    j.env->SetByteArrayRegion(j.array, 0, static_cast<jsize>(kBytes), reinterpret_cast<const jbyte*>(zeros.data()));
    if (j.callGetImage() != 1)
        j.fail("GetImage through the bridge failed");
    if (!arrayHoldsFrame())
        j.fail("the bridge's frame differs from the C call's");
}

} // namespace

// The session's hand-out, as the bridge's C call sees it.
extern "C" short VEXIL_get_image(unsigned char* buffer, short depth, short skip, short x, short y, short width,
                                 short height)
{
    if (depth != 16 || skip != 1 || x != 0 || y != 0 || width != kW || height != kH)
        return 39;
    std::memcpy(buffer, frame().data(), kBytes);
    return 1;
}

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv,
                           {{"BM_GetImage_Ours", BM_GetImage_Ours, {}},
                            {"BM_GetImage_CopyFloor", BM_GetImage_CopyFloor, {}},
                            {"BM_GetImage_DirectC", BM_GetImage_DirectC, {}}},
                           check);
}
