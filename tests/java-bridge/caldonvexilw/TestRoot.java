package caldonvexilw;

// Test-only: starts libVexil on a data root of the test's own before the wrapper's Initialize, which
// then finds the library started and keeps that root.
public class TestRoot {
    static {
        System.loadLibrary("vexilJTestRoot");
    }

    public static native int initialize(String dataRoot, String configDir);
}
