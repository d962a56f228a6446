// The natives of caldonvexilw.VexilWrapper: each converts its arguments, calls one function of the C
// interface and copies the outputs back into the caller's arrays. No threads, no locks (the C functions
// serialise themselves) and no state but GetImage's frame buffer, one kept for the process.
//
// Java arrays come from outside the library: every native checks them (null, or shorter than what the
// C function writes) before the call and answers 39 instead of letting the C function write past them.
// Natives that return a string give their failure value then, with 39 in element 0 of the code array
// when that array is usable.
#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "caldonvexilw_VexilWrapper.h"
#include "core/Vexil.h"

namespace {

constexpr jint kBadArgument = 39; // VEXIL_INVALID_PARAMETER_VALUE
constexpr jint kOk = 1;
constexpr jint kOutOfMemory = 22; // VEXIL_OUT_OF_MEMORY
constexpr int kTextLength = 250;

bool holds(JNIEnv* env, jarray a, jsize n)
{
    return a != nullptr && env->GetArrayLength(a) >= n;
}

// One output value through element 0 only.
void putFirst(JNIEnv* env, jshortArray a, jshort v)
{
    env->SetShortArrayRegion(a, 0, 1, &v);
}
void putFirst(JNIEnv* env, jintArray a, jint v)
{
    env->SetIntArrayRegion(a, 0, 1, &v);
}
jshort getFirst(JNIEnv* env, jshortArray a)
{
    jshort v = 0;
    env->GetShortArrayRegion(a, 0, 1, &v);
    return v;
}
jint getFirst(JNIEnv* env, jintArray a)
{
    jint v = 0;
    env->GetIntArrayRegion(a, 0, 1, &v);
    return v;
}

// A primitive array pinned for the C call and released with mode 0 (copy back, free) on every path.
template <typename A, typename E, E* (JNIEnv::*Get)(A, jboolean*), void (JNIEnv::*Release)(A, E*, jint)>
class Pinned {
public:
    Pinned(JNIEnv* env, A a) : m_env(env), m_a(a), m_p(a ? (env->*Get)(a, nullptr) : nullptr) {}
    ~Pinned()
    {
        if (m_p)
            (m_env->*Release)(m_a, m_p, 0);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    E* get() const { return m_p; }

private:
    JNIEnv* m_env;
    A m_a;
    E* m_p;
};
using PinnedShorts = Pinned<jshortArray, jshort, &JNIEnv::GetShortArrayElements, &JNIEnv::ReleaseShortArrayElements>;
using PinnedBytes = Pinned<jbyteArray, jbyte, &JNIEnv::GetByteArrayElements, &JNIEnv::ReleaseByteArrayElements>;
using PinnedDoubles =
    Pinned<jdoubleArray, jdouble, &JNIEnv::GetDoubleArrayElements, &JNIEnv::ReleaseDoubleArrayElements>;

// A path as modified UTF-8 for the duration of the call.
class Utf {
public:
    Utf(JNIEnv* env, jstring s) : m_env(env), m_s(s), m_p(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
    ~Utf()
    {
        if (m_p)
            m_env->ReleaseStringUTFChars(m_s, m_p);
    }
    Utf(const Utf&) = delete;
    Utf& operator=(const Utf&) = delete;
    const char* get() const { return m_p; }

private:
    JNIEnv* m_env;
    jstring m_s;
    const char* m_p;
};

// GetImage's native frame buffer. One is kept for the process, of the last frame's size: a call takes it
// (or makes one of its own while another call holds it, or when the size differs) and puts it back, which
// frees the one it replaces. Selecting a device and Exit free it.
struct Frame {
    explicit Frame(std::size_t n) : size(n), bytes(new unsigned char[n]()) {}
    std::size_t size;
    std::unique_ptr<unsigned char[]> bytes; // zero-filled when made: every byte is defined
};
std::atomic<Frame*> g_keptFrame{nullptr};

std::unique_ptr<Frame> takeFrame(std::size_t size)
{
    std::unique_ptr<Frame> f(g_keptFrame.exchange(nullptr));
    if (f && f->size != size)
        f.reset(); // freed before the new one is made
    if (!f)
        f = std::make_unique<Frame>(size);
    return f;
}

void keepFrame(std::unique_ptr<Frame> f)
{
    delete g_keptFrame.exchange(f.release());
}

void dropKeptFrame()
{
    delete g_keptFrame.exchange(nullptr);
}

// Whether the C function wrote the whole w x h buffer. What it writes is the part of the region inside
// the image, a rectangle, and a rectangle short of the whole buffer leaves out a corner. Each corner pixel
// gets other bytes before the call than it held; one that still holds them was not written, or was
// written with just those bytes, which only costs the slower path.
class Corners {
public:
    Corners(unsigned char* buffer, std::size_t pixel, std::size_t w, std::size_t h) : m_pixel(pixel)
    {
        const std::size_t row = w * pixel;
        const std::size_t at[4] = {0, row - pixel, row * (h - 1), row * h - pixel};
        for (int k = 0; k < 4; ++k) {
            m_at[k] = at[k];
            for (std::size_t b = 0; b < pixel; ++b)
                m_set[k][b] = buffer[at[k] + b] = static_cast<unsigned char>(~buffer[at[k] + b]);
        }
    }
    bool allWritten(const unsigned char* buffer) const
    {
        for (int k = 0; k < 4; ++k)
            if (std::memcmp(buffer + m_at[k], m_set[k], m_pixel) == 0)
                return false;
        return true;
    }

private:
    std::size_t m_pixel;
    std::size_t m_at[4];
    unsigned char m_set[4][2];
};

// The one-character string U+0000 that GetSParam gives on failure.
jstring nulString(JNIEnv* env)
{
    const jchar nul = 0;
    return env->NewString(&nul, 1);
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_Initialize(JNIEnv* env, jclass, jshortArray version)
{
    if (!holds(env, version, 1))
        return kBadArgument;
    short rc = 0;
    {
        PinnedShorts v(env, version);
        if (!v.get())
            return kBadArgument;
        rc = VEXIL_initialize(v.get());
    }
    if (rc == kOk)
        VEXIL_patient_selected(1);
    return rc;
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_InquireDevices(JNIEnv* env, jclass, jint index,
                                                                     jshortArray devType, jshortArray hwRev,
                                                                     jshortArray swRev)
{
    if (!holds(env, devType, 1) || !holds(env, hwRev, 1) || !holds(env, swRev, 1))
        return kBadArgument;
    PinnedShorts a(env, devType), b(env, hwRev), c(env, swRev);
    if (!a.get() || !b.get() || !c.get())
        return kBadArgument;
    char name[64] = {0};
    short maxMode = 0;
    short maxProg = 0;
    return VEXIL_inquire_devices(static_cast<short>(index), name, a.get(), b.get(), c.get(), &maxMode, &maxProg);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_SelectDevice(JNIEnv*, jclass, jint index)
{
    dropKeptFrame(); // the frames of another device follow
    return VEXIL_select_device(static_cast<short>(index));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_SetDevResolution(JNIEnv*, jclass, jint value)
{
    return VEXIL_set_Dparam(108, static_cast<double>(value));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_InquireImage(JNIEnv* env, jclass, jint mode, jint program,
                                                                   jint calibration, jshortArray width,
                                                                   jshortArray height, jshortArray xRes,
                                                                   jshortArray yRes, jshortArray bpp)
{
    for (jshortArray a : {width, height, xRes, yRes, bpp})
        if (!holds(env, a, 1))
            return kBadArgument;
    PinnedShorts w(env, width), h(env, height), x(env, xRes), y(env, yRes), b(env, bpp);
    if (!w.get() || !h.get() || !x.get() || !y.get() || !b.get())
        return kBadArgument;
    short flag = 0;
    return VEXIL_inquire_image(static_cast<short>(mode), static_cast<short>(program), static_cast<short>(calibration),
                               w.get(), h.get(), x.get(), y.get(), b.get(), &flag);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_InitGrabbing(JNIEnv*, jclass)
{
    return VEXIL_init_grabbing(1);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_FinishGrabbing(JNIEnv*, jclass)
{
    return VEXIL_finish_grabbing();
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_Hovland_1done(JNIEnv*, jclass)
{
    return VEXIL_Hovland_done();
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_Hovland_1layer(JNIEnv*, jclass, jint index)
{
    return VEXIL_Hovland_layer(index);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_Hovland_1min_1max_1layers(JNIEnv* env, jclass, jintArray min,
                                                                                jintArray max)
{
    if (!holds(env, min, 1) || !holds(env, max, 1))
        return kBadArgument;
    int lo = 0;
    int hi = 0;
    const short rc = VEXIL_Hovland_min_max_layers(&lo, &hi);
    putFirst(env, min, lo);
    putFirst(env, max, hi);
    return rc;
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_Save_1Image_1Slice(JNIEnv* env, jclass, jstring path,
                                                                         jshortArray second, jint format,
                                                                         jint slice, jintArray first)
{
    if (!path || !holds(env, second, 1) || !holds(env, first, 1))
        return kBadArgument;
    Utf p(env, path);
    if (!p.get())
        return kBadArgument;
    short s = getFirst(env, second);
    int f = getFirst(env, first);
    const short rc = VEXIL_save_image_slice(p.get(), &s, static_cast<short>(format), slice, &f);
    putFirst(env, second, s);
    putFirst(env, first, f);
    return rc;
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetAFStatus(JNIEnv* env, jclass, jintArray status)
{
    if (!holds(env, status, 1))
        return kBadArgument;
    int s = 0;
    const short rc = VEXIL_Hovland_getAFStatus(&s);
    putFirst(env, status, s);
    return rc;
}

JNIEXPORT jstring JNICALL Java_caldonvexilw_VexilWrapper_GetErrorString(JNIEnv* env, jclass, jint code,
                                                                        jshortArray result)
{
    if (!holds(env, result, 1))
        return nullptr;
    char text[kTextLength + 1] = {0};
    const short rc = VEXIL_get_error_string(static_cast<short>(code), text, kTextLength);
    putFirst(env, result, rc);
    return rc == kOk ? env->NewStringUTF(text) : nullptr;
}

JNIEXPORT jstring JNICALL Java_caldonvexilw_VexilWrapper_GetString(JNIEnv* env, jclass, jint id, jintArray value,
                                                                   jshortArray result)
{
    if (!holds(env, result, 1))
        return nullptr;
    if (!holds(env, value, 1)) {
        putFirst(env, result, static_cast<jshort>(kBadArgument));
        return nullptr;
    }
    char text[kTextLength + 1] = {0};
    int v = 0;
    short rc = 0;
    try {
        rc = VEXIL_get_string(id, text, kTextLength, &v);
    } catch (...) {
        putFirst(env, result, -1);
        return nullptr;
    }
    putFirst(env, result, rc);
    if (rc != kOk)
        return nullptr;
    putFirst(env, value, v);
    return env->NewStringUTF(text);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetVersion(JNIEnv* env, jclass, jint kind, jintArray a,
                                                                 jintArray b, jintArray c, jintArray d, jintArray e)
{
    for (jintArray x : {a, b, c, d, e})
        if (!holds(env, x, 1))
            return kBadArgument;
    int v[5] = {0, 0, 0, 0, 0};
    const short rc = VEXILVH_get_version(kind, &v[0], &v[1], &v[2], &v[3], &v[4]);
    putFirst(env, a, v[0]);
    putFirst(env, b, v[1]);
    putFirst(env, c, v[2]);
    putFirst(env, d, v[3]);
    putFirst(env, e, v[4]);
    return rc;
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetAFImage(JNIEnv*, jclass)
{
    return VEXIL_Hovland_getAFImage();
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetTopographyInfo(JNIEnv* env, jclass, jintArray width,
                                                                        jintArray height)
{
    if (!holds(env, width, 1) || !holds(env, height, 1))
        return kBadArgument;
    int w = 0;
    int h = 0;
    const short rc = VEXIL_Hovland_getTopographyInfo(&w, &h);
    putFirst(env, width, w);
    putFirst(env, height, h);
    return rc;
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetTopography(JNIEnv* env, jclass, jdoubleArray map,
                                                                    jint width, jint height)
{
    if (width < 0 || height < 0 || !map ||
        static_cast<long long>(env->GetArrayLength(map)) < static_cast<long long>(width) * height)
        return kBadArgument;
    PinnedDoubles m(env, map);
    if (!m.get())
        return kBadArgument;
    return VEXIL_Hovland_getTopography(m.get(), width, height);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetDeviceStatus(JNIEnv* env, jclass, jshortArray status)
{
    if (!holds(env, status, 1))
        return kBadArgument;
    PinnedShorts s(env, status);
    if (!s.get())
        return kBadArgument;
    return VEXIL_get_device_status(s.get());
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_SaveImage(JNIEnv* env, jclass, jstring path, jint format)
{
    Utf p(env, path);
    if (!p.get())
        return kBadArgument;
    short discarded = 0;
    return VEXIL_save_image(p.get(), &discarded, static_cast<short>(format));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_ReprocessImage(JNIEnv* env, jclass, jstring input,
                                                                     jstring output, jint format)
{
    Utf in(env, input);
    Utf out(env, output);
    if (!in.get() || !out.get())
        return kBadArgument;
    short discarded = 0;
    return VEXIL_reprocess_image(in.get(), out.get(), &discarded, static_cast<short>(format));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetImage(JNIEnv* env, jclass, jbyteArray buffer, jint depth,
                                                               jint skip, jint x, jshort y, jshort width,
                                                               jshort height)
{
    // The C function writes width x height pixels of one byte up to 8 bits, else of two.
    const long long bytesPerPixel = depth >= 1 && depth <= 8 ? 1 : 2;
    if (width < 0 || height < 0 || !buffer ||
        static_cast<long long>(env->GetArrayLength(buffer)) < bytesPerPixel * width * height)
        return kBadArgument;
    const short d = static_cast<short>(depth);
    const short s = static_cast<short>(skip);
    const short left = static_cast<short>(x);
    if (width == 0 || height == 0) {
        unsigned char none[2] = {0, 0}; // the C function is always given a buffer, as it was given the array
        return VEXIL_get_image(none, d, s, left, y, width, height);
    }
    // The C function fills a native buffer and the frame comes back in one region copy: pinning the array
    // would copy it in and out again, and a critical section may not be held while the C function waits
    // for the module mutex.
    const std::size_t pixel = static_cast<std::size_t>(bytesPerPixel);
    const std::size_t bytes = pixel * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::unique_ptr<Frame> frame;
    try {
        frame = takeFrame(bytes);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    unsigned char* const data = frame->bytes.get();
    const Corners corners(data, pixel, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    short rc = VEXIL_get_image(data, d, s, left, y, width, height);
    if (rc == kOk && !corners.allWritten(data)) {
        // Part of the region lies outside the image, and the bytes the C function does not write keep the
        // array's: the frame is made again over a copy of the array.
        env->GetByteArrayRegion(buffer, 0, static_cast<jsize>(bytes), reinterpret_cast<jbyte*>(data));
        rc = VEXIL_get_image(data, d, s, left, y, width, height);
    }
    // A failed call leaves the array as it was.
    if (rc == kOk)
        env->SetByteArrayRegion(buffer, 0, static_cast<jsize>(bytes), reinterpret_cast<const jbyte*>(data));
    keepFrame(std::move(frame));
    return rc;
}

JNIEXPORT jlong JNICALL Java_caldonvexilw_VexilWrapper_GetMaxParam(JNIEnv*, jclass)
{
    return VEXIL_get_max_param();
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetDParam(JNIEnv* env, jclass, jint tag, jdoubleArray value)
{
    if (!holds(env, value, 1))
        return kBadArgument;
    PinnedDoubles v(env, value);
    if (!v.get())
        return kBadArgument;
    return VEXIL_get_Dparam(tag, v.get());
}

JNIEXPORT jstring JNICALL Java_caldonvexilw_VexilWrapper_GetSParam(JNIEnv* env, jclass, jint tag, jshortArray result)
{
    if (!holds(env, result, 1))
        return nulString(env);
    wchar_t text[kTextLength + 1] = {0};
    const short rc = VEXIL_get_Sparam(tag, text, kTextLength);
    putFirst(env, result, rc);
    if (rc != kOk)
        return nulString(env);
    const std::size_t n = wcsnlen(text, kTextLength);
    std::vector<jchar> units(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        units[i] = static_cast<jchar>(static_cast<unsigned long>(text[i]) & 0xFFFFu);
    return env->NewString(units.data(), static_cast<jsize>(n));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_GetParamType(JNIEnv*, jclass, jint tag)
{
    return VEXIL_get_param_type(tag);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_SetDParam(JNIEnv*, jclass, jint tag, jdouble value)
{
    return VEXIL_set_Dparam(tag, value);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_SetSParam(JNIEnv* env, jclass, jint tag, jstring text)
{
    if (!text)
        return kBadArgument;
    const jsize n = env->GetStringLength(text);
    const jchar* units = env->GetStringChars(text, nullptr);
    if (!units)
        return kBadArgument;
    std::vector<wchar_t> wide(static_cast<std::size_t>(n) + 1, L'\0');
    for (jsize i = 0; i < n; ++i)
        wide[static_cast<std::size_t>(i)] = static_cast<wchar_t>(units[i]);
    env->ReleaseStringChars(text, units);
    return VEXIL_set_Sparam(tag, wide.data(), n);
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_ExposureEnabled(JNIEnv*, jclass, jint enabled)
{
    return VEXIL_exposure_enabled(static_cast<short>(enabled));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_ExposureDone(JNIEnv* env, jclass, jshortArray done)
{
    if (!holds(env, done, 1))
        return kBadArgument;
    PinnedShorts d(env, done);
    if (!d.get())
        return kBadArgument;
    return VEXIL_exposure_done(d.get());
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_Exit(JNIEnv*, jclass)
{
    dropKeptFrame();
    return VEXIL_exit();
}

JNIEXPORT jbyteArray JNICALL Java_caldonvexilw_VexilWrapper_pn(JNIEnv* env, jclass, jint mode, jbyteArray input,
                                                               jshortArray result)
{
    if (!input || !holds(env, result, 1)) {
        if (holds(env, result, 1))
            putFirst(env, result, static_cast<jshort>(kBadArgument));
        return env->NewByteArray(0);
    }
    const jsize length = env->GetArrayLength(input);
    if (length > (0x7fffffff - 10) / 2) {
        putFirst(env, result, static_cast<jshort>(kBadArgument));
        return env->NewByteArray(0);
    }
    PinnedBytes in(env, input);
    if (!in.get()) {
        putFirst(env, result, static_cast<jshort>(kBadArgument));
        return env->NewByteArray(0);
    }
    const int capacity = 2 * length + 10;
    std::vector<char> out(static_cast<std::size_t>(capacity), 0);
    int outLength = capacity;
    const short rc = VEXIL_pn(mode, reinterpret_cast<const char*>(in.get()), length, out.data(), &outLength);
    putFirst(env, result, rc);
    if (outLength < 0 || outLength > capacity)
        outLength = outLength < 0 ? 0 : capacity;
    jbyteArray back = env->NewByteArray(outLength);
    if (back && outLength > 0)
        env->SetByteArrayRegion(back, 0, outLength, reinterpret_cast<const jbyte*>(out.data()));
    return back;
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_setPatientName(JNIEnv* env, jclass, jbyteArray name,
                                                                     jbyteArray id)
{
    if (!name || !id)
        return kBadArgument;
    PinnedBytes n(env, name), i(env, id);
    if (!n.get() || !i.get())
        return kBadArgument;
    return VEXIL_set_patient_name(reinterpret_cast<const char*>(n.get()), env->GetArrayLength(name),
                                  reinterpret_cast<const char*>(i.get()), env->GetArrayLength(id));
}

JNIEXPORT jint JNICALL Java_caldonvexilw_VexilWrapper_resetPatientName(JNIEnv*, jclass)
{
    return VEXIL_reset_patient_name();
}

} // extern "C"
