/* Files for hosts in plain C: the pixels of a 16-bit grey TIFF as written by the libraries under test
 * (uncompressed strips, either byte order) and a folder removed with everything in it. */
#ifndef VEXIL_TEST_HOST_FILES_H
#define VEXIL_TEST_HOST_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The pixels of image page (0 the first) row by row (free()), NULL when the file holds no such image. */
unsigned short* hostReadTiff16Page(const char* path, int page, int* width, int* height);

/* Removes dir and everything below it (links are removed, not followed). */
void hostRemoveTree(const char* dir);

#ifdef __cplusplus
}
#endif

#endif
