// Test-only JNI library of caldonvexilw.TestHeap: what malloc holds for the process, so that a Java test
// sees the bridge's native buffers come and go.
#include <jni.h>
#include <malloc.h>

#include "caldonvexilw_TestHeap.h"

extern "C" JNIEXPORT jlong JNICALL Java_caldonvexilw_TestHeap_mallocInUse(JNIEnv*, jclass)
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<jlong>(m.uordblks + m.hblkhd);
}
