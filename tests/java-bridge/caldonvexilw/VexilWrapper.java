package caldonvexilw;

// The host's wrapper class: the natives of libvexilJ. The bridge is compiled against the header that
// "javac -h" makes from this file, so every native here must be defined there under its mangled name.
public class VexilWrapper {
    static {
        System.loadLibrary("vexilJ");
    }

    public static native int Initialize(short[] legacyVersion);
    public static native int InquireDevices(int index, short[] devType, short[] hwRev, short[] swRev);
    public static native int SelectDevice(int index);
    public static native int SetDevResolution(int value);
    public static native int InquireImage(int mode, int program, int calibration, short[] width, short[] height,
                                          short[] xRes, short[] yRes, short[] bpp);
    public static native int InitGrabbing();
    public static native int FinishGrabbing();
    public static native int Hovland_done();
    public static native int Hovland_layer(int index);
    public static native int Hovland_min_max_layers(int[] min, int[] max);
    public static native int Save_Image_Slice(String path, short[] second, int format, int slice, int[] first);
    public static native int GetAFStatus(int[] status);
    public static native String GetErrorString(int code, short[] result);
    public static native String GetString(int id, int[] value, short[] result);
    public static native int GetVersion(int kind, int[] a, int[] b, int[] c, int[] d, int[] e);
    public static native int GetAFImage();
    public static native int GetTopographyInfo(int[] width, int[] height);
    public static native int GetTopography(double[] map, int width, int height);
    public static native int GetDeviceStatus(short[] status);
    public static native int SaveImage(String path, int format);
    public static native int ReprocessImage(String input, String output, int format);
    public static native int GetImage(byte[] buffer, int depth, int skip, int x, short y, short width,
                                      short height);
    public static native long GetMaxParam();
    public static native int GetDParam(int tag, double[] value);
    public static native String GetSParam(int tag, short[] result);
    public static native int GetParamType(int tag);
    public static native int SetDParam(int tag, double value);
    public static native int SetSParam(int tag, String text);
    public static native int ExposureEnabled(int enabled);
    public static native int ExposureDone(short[] done);
    public static native int Exit();
    public static native byte[] pn(int mode, byte[] input, short[] result);
    public static native int setPatientName(byte[] name, byte[] id);
    public static native int resetPatientName();
}
