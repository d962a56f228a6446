// Test-only JNI library of caldonvexilw.TestRoot: VEXILVH_initialize on the same libVexil.so the bridge
// uses, so that a Java test runs the library on a data root of its own.
#include <jni.h>

#include "caldonvexilw_TestRoot.h"
#include "core/Vexil.h"

extern "C" JNIEXPORT jint JNICALL Java_caldonvexilw_TestRoot_initialize(JNIEnv* env, jclass, jstring root,
                                                                        jstring cfg)
{
    if (!root || !cfg)
        return 39;
    const char* r = env->GetStringUTFChars(root, nullptr);
    const char* c = env->GetStringUTFChars(cfg, nullptr);
    jint rc = 39;
    if (r && c)
        rc = VEXILVH_initialize(r, c);
    if (r)
        env->ReleaseStringUTFChars(root, r);
    if (c)
        env->ReleaseStringUTFChars(cfg, c);
    return rc;
}
