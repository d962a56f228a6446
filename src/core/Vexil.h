#pragma once
/* C interface of the device library. Every function returns a result code of errcodes.h
 * (1 = VEXIL_OK) and never throws. Plain C99 so that any host language can bind it. */
#include <stddef.h> /* wchar_t */
#include <stdint.h>

#include "core/errcodes.h"

#if defined(__GNUC__)
#define VEXIL_API __attribute__((visibility("default")))
#else
#define VEXIL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One record of the parameter-block calls. */
typedef struct VexilParam {
    int64_t tag;
    int64_t kind;    /* 0: value holds the number, 1: text holds the text */
    double value;
    wchar_t* text;   /* NUL-terminated; VEXIL_get_params points it into the caller's string data */
} VexilParam;

/* Passed by value to the service calls. */
typedef struct DeviceInfo {
    int devType;     /* 0 older unit, 1 current unit, 2 compact panoramic unit, 3 intraoral control box */
    int sensorType;  /* 2 CCD line sensor, 3 ceph flat panel, 4 control-box sensor */
    int opMode;      /* 1 or 2 */
    char serial[32]; /* NUL-terminated within the field */
} DeviceInfo;

/* Geometry of a calibration exposure; the pixels travel separately. */
typedef struct CalibrationImage {
    int w;
    int h;
    int binning;
} CalibrationImage;

/* Ceph sensor offset found on the phantom image. */
typedef struct CephOffsetParam {
    int x;
    int y;
    float yLowTop;
} CephOffsetParam;

/* Optional outputs of VEXIL_get_version_git; null members are skipped. */
typedef struct VersionGitInfo {
    char* branch;
    int branchLen;
    char* commit;
    int commitLen;
    int* commitTime; /* six ints: year, month, day, hour, minute, second */
    int* buildTime;  /* six ints */
    char* buildHost;
    int buildHostLen;
} VersionGitInfo;

/* Life cycle */
VEXIL_API short VEXIL_initialize(short* legacyVer);
VEXIL_API short VEXILVH_initialize(const char* dataRootDir, const char* cfgDir);
VEXIL_API short VEXIL_exit(void);

/* Discovery, selection, patient */
VEXIL_API short VEXIL_inquire_devices(short devIndex, char* name, short* devType, short* hwRev, short* swRev,
                                      short* maxMode, short* maxProg);
VEXIL_API short VEXILVH_inquire_devices(short devIndex, int inquireMode, char* name, short* devType, short* hwRev,
                                        short* swRev, short* maxMode, short* maxProg);
VEXIL_API short VEXIL_select_device(short devIndex);
VEXIL_API short VEXIL_patient_selected(short selected);
VEXIL_API short VEXIL_set_patient_name(const char* name, int nameLen, const char* id, int idLen);
VEXIL_API short VEXIL_reset_patient_name(void);

/* Capture */
VEXIL_API short VEXIL_inquire_image(short mode, short prog, short enableCalibration, short* width, short* height,
                                    short* xRes, short* yRes, short* bpp, short* sixth);
VEXIL_API short VEXIL_init_grabbing(short enableCalibration);
VEXIL_API short VEXIL_get_device_status(short* progress);
VEXIL_API short VEXIL_get_image(unsigned char* buffer, short depth, short skip, short x, short y, short width,
                                short height);
VEXIL_API short VEXILVH_get_frame(const int* size, int frameIdx, int* highestIdx, unsigned short* buffer);
VEXIL_API short VEXIL_save_image(const char* fileName, short* value, short format);
VEXIL_API short VEXIL_save_image_slice(const char* fileName, short* second, short format, int sliceIdx, int* first);
VEXIL_API short VEXIL_finish_grabbing(void);
VEXIL_API short VEXIL_exposure_enabled(short enabled);
VEXIL_API short VEXIL_exposure_done(short* done);
VEXIL_API short VEXIL_get_ready_request(short* request);
VEXIL_API short VEXIL_WENDA_TESTER_init_grabbing(short type, int flag);
VEXIL_API short VEXIL_WENDA_TESTER_ProgramSensor(long a, long b, long c, long d, int e);

/* Parameters, strings, versions */
VEXIL_API short VEXIL_get_params(long tag, VexilParam* records, char* stringData, long sizeParams,
                                 long sizeStringData, long* count);
VEXIL_API short VEXIL_set_params(VexilParam* records, long noParams);
VEXIL_API short VEXIL_get_set_params(short operation, short* table30);
VEXIL_API short VEXIL_get_Dparam(int tag, double* value);
VEXIL_API short VEXIL_set_Dparam(int tag, double value);
VEXIL_API short VEXIL_get_Sparam(int tag, wchar_t* buffer, int length);
VEXIL_API short VEXIL_set_Sparam(int tag, const wchar_t* text, int length);
VEXIL_API short VEXIL_get_max_param(void);
VEXIL_API short VEXIL_get_param_type(int tag);
VEXIL_API short VEXIL_get_string(int stringId, char* buffer, int length, int* arg);
VEXIL_API short VEXIL_get_error_string(short code, char* buffer, int length);
VEXIL_API short VEXILVH_get_version(int type, int* major, int* minor, int* patch, int* build, int* sixth);
VEXIL_API short VEXIL_get_version_git(int* major, int* minor, int* patch, int* build, int* sub,
                                      VersionGitInfo* info);
VEXIL_API short VEXIL_pn(int mode, const char* text, int textLen, char* out, int* outLen);

/* Service calls */
VEXIL_API short VEXIL_reprocess_image(const char* rawFileName, const char* processedFileName, short* value,
                                      short format);
VEXIL_API short VEXILVH_upd_software(int step, const char* address, const char* fileName, DeviceInfo info);
VEXIL_API short VEXILVH_calibrate_pan(CalibrationImage* image, unsigned short* pixels, const char* calFileName,
                                      DeviceInfo info);
VEXIL_API short VEXILVH_calibrate_ceph(int mode, CalibrationImage* image, unsigned short* pixels,
                                       CephOffsetParam* offset, const char* calFileName, DeviceInfo info);
VEXIL_API short VEXILVH_analyze_image(int mode, CalibrationImage* image, unsigned short* pixels,
                                      const char* fileName);
VEXIL_API short VEXILVH_get_cal_filename(int calFileType, int pan, char* buffer, int length, DeviceInfo info);
VEXIL_API short VEXILVH_filter_logfile(int unused, const char* logFile, const char* filteredFile, int severity,
                                       int showMask, int hideMask);
VEXIL_API short VEXIL_Hovland_done(void);
VEXIL_API short VEXIL_Hovland_layer(int index);
VEXIL_API short VEXIL_Hovland_min_max_layers(int* min, int* max);
VEXIL_API short VEXIL_Hovland_getAFStatus(int* status);
VEXIL_API short VEXIL_Hovland_getAFImage(void);
VEXIL_API short VEXIL_Hovland_getTopographyInfo(int* width, int* height);
VEXIL_API short VEXIL_Hovland_getTopography(double* buffer, int width, int height);
VEXIL_API short VEXILVH_remove_bads_and_interpolate(const char* srcFile, const char* gainFile, const char* dstFile,
                                                    int x, int y, int w, int h, const int* cols, int nCols,
                                                    const int* rows, int nRows);

/* Library hooks; nothing in the system calls them. Both return 1. */
VEXIL_API int init(void);
VEXIL_API int fini(void);

#ifdef __cplusplus
}
#endif

