package caldonvexilw;

// Test-only: the bytes that malloc has handed out and not yet taken back, for the whole process.
public class TestHeap {
    static {
        System.loadLibrary("vexilJTestHeap");
    }

    public static native long mallocInUse();
}
