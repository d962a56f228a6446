/* Loads a TIFF file into memory and copies one 16-bit grey page into a new array, and deletes
   directory trees. Header, directory and pixel reads share one bounds-checked reader for both byte
   orders: the page loop finds the directory, its tags give size and strips, and the strips fill
   the array in order. The feature macro has to precede the first system header, or nftw may stay
   undeclared. */
#define _XOPEN_SOURCE 700
#include "hostFiles.h"

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>


struct Tiff {
    const unsigned char* d;
    size_t n;
    int big; /* "MM" */
};

/* Puts size bytes together in the file's byte order: 12 34 (hex) gives 0x1234 when big is set,
   else 0x3412. A read past the end gives 0, which callers treat as a missing value. */
static uint32_t tiffU(const struct Tiff* t, size_t at, int size)
{
    uint32_t v = 0;
    int i;
    if (at + (size_t)size > t->n)
        return 0;
    for (i = 0; i < size; ++i)
        v |= (uint32_t)t->d[at + (size_t)(t->big ? i : size - 1 - i)] << (8 * (size - 1 - i));
    return v;
}

/* Value k of an entry (SHORT or LONG), 0 when there is none. */
static uint32_t tiffValue(const struct Tiff* t, size_t entry, uint32_t k)
{
    const uint32_t type = tiffU(t, entry + 2, 2), count = tiffU(t, entry + 4, 4);
    const int size = type == 3 ? 2 : type == 4 ? 4 : 0;
    size_t at;
    if (size == 0 || k >= count)
        return 0;
    /* Values of up to 4 bytes in all sit in the entry itself, larger ones at the offset it holds:
       two SHORTs are inline, two LONGs are not. */
    at = (size_t)count * (size_t)size <= 4 ? entry + 8 : tiffU(t, entry + 8, 4);
    return tiffU(t, at + (size_t)k * (size_t)size, size);
}

unsigned short* hostReadTiff16Page(const char* path, int page, int* width, int* height)
{
    struct Tiff t = {NULL, 0, 0};
    unsigned char* data = NULL;
    unsigned short* px = NULL;
    size_t ifd, offsets = 0, counts = 0, written = 0, total;
    uint32_t w = 0, h = 0, bits = 0, comp = 1, spp = 1, strips = 0, i, entries;
    long size;
    FILE* f = fopen(path, "rb");
    if (!f)
        return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 8 && fseek(f, 0, SEEK_SET) == 0) {
        data = (unsigned char*)malloc((size_t)size);
        if (data && fread(data, 1, (size_t)size, f) == (size_t)size) {
            t.d = data;
            t.n = (size_t)size;
        }
    }
    fclose(f);
    if (!t.d || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M')))
        goto fail;
    t.big = data[0] == 'M';
    if (tiffU(&t, 2, 2) != 42)
        goto fail;
    ifd = tiffU(&t, 4, 4);
    /* A directory is a 2-byte count, 12 bytes per entry and the offset of the next one, 0 at the
       end. With 10 entries that link is at ifd + 122. */
    for (; page > 0 && ifd != 0; --page) {
        if (ifd + 2 > t.n)
            goto fail;
        ifd = tiffU(&t, ifd + 2 + (size_t)tiffU(&t, ifd, 2) * 12, 4);
    }
    if (page > 0 || ifd == 0)
        goto fail;
    entries = tiffU(&t, ifd, 2);
    for (i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + (size_t)i * 12;
        switch (tiffU(&t, e, 2)) {
        case 256: w = tiffValue(&t, e, 0); break;
        case 257: h = tiffValue(&t, e, 0); break;
        case 258: bits = tiffValue(&t, e, 0); break;
        case 259: comp = tiffValue(&t, e, 0); break;
        case 277: spp = tiffValue(&t, e, 0); break;
        case 273: offsets = e; strips = tiffU(&t, e + 4, 4); break;
        case 279: counts = e; break;
        default: break;
        }
    }
    if (w == 0 || h == 0 || bits != 16 || comp != 1 || spp != 1 || !offsets || !counts || w > 100000 || h > 100000)
        goto fail;
    total = (size_t)w * h;
    px = (unsigned short*)calloc(total, sizeof *px);
    if (!px)
        goto fail;
    for (i = 0; i < strips && written < total; ++i) {
        const size_t at = tiffValue(&t, offsets, i);
        size_t k = tiffValue(&t, counts, i) / 2, j;
        if (at + k * 2 > t.n)
            goto fail;
        /* A strip may hold more than the image still needs; the surplus is left out. */
        if (k > total - written)
            k = total - written;
        for (j = 0; j < k; ++j)
            px[written++] = (unsigned short)tiffU(&t, at + 2 * j, 2);
    }
    if (written != total)
        goto fail;
    free(data);
    *width = (int)w;
    *height = (int)h;
    return px;
fail:
    free(px);
    free(data);
    return NULL;
}

static int removeEntry(const char* path, const struct stat* sb, int flag, struct FTW* ftw)
{
    (void)sb;
    (void)flag;
    (void)ftw;
    /* A non-zero result ends the walk at the first entry that cannot be removed. */
    return remove(path);
}

void hostRemoveTree(const char* dir)
{
    /* FTW_DEPTH hands over the contents before their directory, which remove() takes only when
       empty. */
    nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
