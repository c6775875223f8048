#include "combatlog/zip_archive.h"
#include <windows.h>
#include <share.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <zlib.h>
#include <zip.h>
#include "foundation/heap.h"

// How this layer sits on minizip. minizip writes an entry's local header when
// the entry is opened (zipOpenNewFileInZip4_64) and fixes its DOS time and
// external attributes there, but the time and attributes of a stored file are
// known only once zip_entry_add_file has examined it. So zip_entry_begin only
// checks and records the entry; the entry is opened in minizip when its first
// bytes arrive (or at zip_entry_end for an empty entry). minizip keeps the
// local header's CRC and sizes at 0 while streaming and seeks back at
// zipCloseFileInZip to fill them in, so, as intended, no data descriptor is
// written and the local header holds the final values. The central directory
// entry is built by minizip at the same time from the same values, and
// zipClose writes the directory and the end record at the archive's end, so
// the file needs no cutting afterwards. zip64 stays off: entries that would
// need it are refused before minizip is asked.

enum { ZIP_LOCAL_HEADER_BYTES = 30, ZIP_MAX_ENTRIES = 65535, ZIP_READ_CHUNK = 65536 };
static const u64 ZIP_MAX_SIZE = 0xFFFFFFFFull;

static wchar_t* utf8_to_wide(const char* text)
{
    int chars = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (chars <= 0)
        return nullptr;
    wchar_t* wide = (wchar_t*)heap_alloc((u64)chars * sizeof(wchar_t));
    if (wide && MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, chars) <= 0) {
        heap_free(wide);
        return nullptr;
    }
    return wide;
}

// --- minizip's file functions, over a C runtime file of the record ---------------

static voidpf ZCALLBACK zip_file_open(voidpf opaque, const void* filename, int mode)
{
    (void)mode; // only created archives are written
    ZipArchive* archive = (ZipArchive*)opaque;
    wchar_t* wide = utf8_to_wide((const char*)filename);
    if (!wide)
        return nullptr;
    archive->file = _wfsopen(wide, L"wb", _SH_DENYNO);
    heap_free(wide);
    return archive->file;
}

static uLong ZCALLBACK zip_file_read(voidpf, voidpf stream, void* buffer, uLong size)
{
    return (uLong)fread(buffer, 1, size, (FILE*)stream);
}

static uLong ZCALLBACK zip_file_write(voidpf, voidpf stream, const void* buffer, uLong size)
{
    return (uLong)fwrite(buffer, 1, size, (FILE*)stream);
}

static ZPOS64_T ZCALLBACK zip_file_tell(voidpf, voidpf stream)
{
    return (ZPOS64_T)_ftelli64((FILE*)stream);
}

static long ZCALLBACK zip_file_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return _fseeki64((FILE*)stream, (__int64)offset, whence) == 0 ? 0 : -1;
}

static int ZCALLBACK zip_file_close(voidpf opaque, voidpf stream)
{
    ZipArchive* archive = (ZipArchive*)opaque;
    FILE* file = (FILE*)stream;
    // A write that failed only when the buffer was flushed shows here.
    int failed = ferror(file) != 0;
    failed |= fclose(file) != 0;
    archive->file = nullptr;
    return failed ? -1 : 0;
}

static int ZCALLBACK zip_file_error(voidpf, voidpf stream)
{
    return ferror((FILE*)stream);
}

static u64 zip_archive_end_offset(ZipArchive* archive)
{
    __int64 at = archive->file ? _ftelli64(archive->file) : -1;
    return at < 0 ? 0 : (u64)at;
}

// --- the archive ---------------------------------------------------------------------

ZipArchive* zip_archive_open(const char* path, int level, char mode)
{
    if (!path || !path[0])
        return nullptr;
    if (level < 0)
        level = 6;
    if ((level & 0xF) > 10)
        return nullptr;
    if (mode != 'w')
        return nullptr;
    ZipArchive* archive = (ZipArchive*)calloc(1, sizeof(ZipArchive));
    if (!archive)
        return nullptr;
    archive->level = (u32)level;
    zlib_filefunc64_def functions = {};
    functions.zopen64_file = zip_file_open;
    functions.zread_file = zip_file_read;
    functions.zwrite_file = zip_file_write;
    functions.ztell64_file = zip_file_tell;
    functions.zseek64_file = zip_file_seek;
    functions.zclose_file = zip_file_close;
    functions.zerror_file = zip_file_error;
    functions.opaque = archive;
    archive->writer = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!archive->writer) {
        if (archive->file)
            fclose(archive->file);
        free(archive);
        return nullptr;
    }
    return archive;
}

char* zip_name_replace_char(const char* text, u64 n, char old_char, char new_char)
{
    char* copy = (char*)calloc(1, n + 1);
    if (!copy)
        return nullptr;
    for (u64 i = 0; i < n && text[i]; i++)
        copy[i] = text[i] == old_char ? new_char : text[i];
    return copy;
}

static void zip_entry_clear(ZipArchive* archive)
{
    free(archive->entry_name);
    archive->entry_name = nullptr;
    archive->entry_time = 0;
    archive->entry_in_writer = 0;
}

int zip_entry_begin(ZipArchive* archive, const char* entry_name)
{
    if (!archive)
        return ZIP_ERR_NO_ARCHIVE;
    if (!entry_name || !entry_name[0])
        return ZIP_ERR_NO_ENTRY_NAME;
    zip_entry_clear(archive);
    u64 name_length = strlen(entry_name);
    char* name = zip_name_replace_char(entry_name, name_length, '\\', '/');
    if (!name)
        return ZIP_ERR_NO_ENTRY_NAME;
    int result = 0;
    u64 header_offset = zip_archive_end_offset(archive);
    if (!archive->writer || !archive->file)
        result = ZIP_ERR_NOT_WRITING;
    else if (archive->level & ZIP_LEVEL_COMPRESSED_DATA_FLAG)
        result = ZIP_ERR_COMPRESSED_FLAG;
    else if (archive->entry_count >= ZIP_MAX_ENTRIES || name_length > 0xFFFF
             || header_offset + name_length + 76 > ZIP_MAX_SIZE)
        result = ZIP_ERR_NEEDS_ZIP64;
    if (result != 0) {
        free(name);
        return result;
    }
    archive->entry_name = name;
    archive->entry_index = archive->entry_count;
    archive->uncompressed_size = 0;
    archive->compressed_size = 0;
    archive->crc32 = (u32)crc32(0, nullptr, 0);
    archive->local_header_offset = header_offset;
    archive->data_offset = header_offset + ZIP_LOCAL_HEADER_BYTES + name_length;
    archive->method = (archive->level & 0xF) == 0 ? 0 : Z_DEFLATED;
    archive->external_attributes = 0;
    archive->entry_time = (i64)time(nullptr);
    return 0;
}

// DOS date (high word) and time (low word) of a Unix time, in local time.
static u32 zip_dos_date_time(i64 unix_time)
{
    time_t t = (time_t)unix_time;
    struct tm local;
    if (localtime_s(&local, &t) != 0 || local.tm_year < 80)
        return 0;
    u32 date = (u32)(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    u32 clock = (u32)((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return (date << 16) | clock;
}

// Has minizip write the local header, now that the entry's time and
// attributes are final.
static int zip_entry_open_in_writer(ZipArchive* archive)
{
    if (archive->entry_in_writer)
        return 0;
    zip_fileinfo info = {};
    info.dosDate = zip_dos_date_time(archive->entry_time);
    if (info.dosDate == 0)
        info.dosDate = (1u << 5 | 1u) << 16; // 1980-01-01: minizip takes 0 as "use tmz_date"
    info.external_fa = archive->external_attributes;
    int level = (int)(archive->level & 0xF);
    if (level > 9)
        level = 9; // zlib's best; the extra level of other compressors does not exist here
    int err = zipOpenNewFileInZip4_64(archive->writer, archive->entry_name, &info, nullptr, 0, nullptr, 0, nullptr,
                                      (int)archive->method, level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      20, 0, 0);
    if (err == ZIP_ERRNO)
        return ZIP_ERR_WRITE_HEADER;
    if (err == ZIP_PARAMERROR || err == ZIP_INTERNALERROR)
        return ZIP_ERR_BUILD_HEADER;
    if (err != ZIP_OK)
        return ZIP_ERR_COMPRESSOR_SETUP;
    archive->entry_in_writer = 1;
    return 0;
}

static int zip_entry_ready(ZipArchive* archive)
{
    if (!archive)
        return ZIP_ERR_NO_ARCHIVE;
    if (!archive->writer || !archive->file || !archive->entry_name)
        return ZIP_ERR_NOT_WRITING;
    return 0;
}

int zip_entry_write_chunk(ZipArchive* archive, const void* bytes, u64 length)
{
    int ready = zip_entry_ready(archive);
    if (ready != 0)
        return ready;
    if (!bytes || length == 0)
        return 0;
    // minizip without zip64 cannot record a size of 0xFFFFFFFF or more.
    if (archive->uncompressed_size + length >= ZIP_MAX_SIZE)
        return ZIP_ERR_NEEDS_ZIP64;
    int opened = zip_entry_open_in_writer(archive);
    if (opened != 0)
        return opened;
    archive->uncompressed_size += length;
    archive->crc32 = (u32)crc32(archive->crc32, (const Bytef*)bytes, (uInt)length);
    int err = zipWriteInFileInZip(archive->writer, bytes, (unsigned)length);
    if (err == ZIP_ERRNO)
        return ZIP_ERR_WRITE_DATA;
    if (err != ZIP_OK)
        return ZIP_ERR_COMPRESSOR;
    return 0;
}

int zip_entry_add_file(ZipArchive* archive, const char* path)
{
    int ready = zip_entry_ready(archive);
    if (ready != 0)
        return ready;
    wchar_t* wide = path ? utf8_to_wide(path) : nullptr;
    struct _stat64 info;
    if (!wide || _wstat64(wide, &info) != 0) {
        heap_free(wide);
        return ZIP_ERR_STAT_FAILED;
    }
    archive->external_attributes = ((u32)info.st_mode << 16) | ((info.st_mode & _S_IWRITE) ? 0 : 1);
    archive->entry_time = (i64)info.st_mtime;
    FILE* file = _wfsopen(wide, L"rb", _SH_DENYNO);
    heap_free(wide);
    if (!file)
        return ZIP_ERR_OPEN_FILE;
    u8* buffer = (u8*)heap_alloc(ZIP_READ_CHUNK);
    int result = 0;
    for (;;) {
        size_t got = fread(buffer, 1, ZIP_READ_CHUNK, file);
        if (got == 0)
            break;
        if (zip_entry_write_chunk(archive, buffer, got) != 0) {
            result = ZIP_ERR_WRITE_DATA;
            break;
        }
    }
    // A read error must not pass for the end of the file: the entry would be short.
    if (result == 0 && ferror(file))
        result = ZIP_ERR_WRITE_DATA;
    heap_free(buffer);
    fclose(file);
    return result;
}

int zip_entry_end(ZipArchive* archive)
{
    int ready = zip_entry_ready(archive);
    if (ready != 0)
        return ready;
    int result = zip_entry_open_in_writer(archive);
    if (result == 0) {
        int err = zipCloseFileInZip(archive->writer);
        if (err == ZIP_BADZIPFILE)
            result = ZIP_ERR_NEEDS_ZIP64;
        else if (err == ZIP_INTERNALERROR)
            result = ZIP_ERR_CENTRAL_ENTRY;
        else if (err == ZIP_ERRNO)
            result = ZIP_ERR_WRITE_HEADER;
        else if (err != ZIP_OK)
            result = ZIP_ERR_COMPRESSOR;
    }
    if (result == 0) {
        // minizip returns to the end of the entry's data after patching the header.
        archive->compressed_size = zip_archive_end_offset(archive) - archive->data_offset;
        archive->entry_count++;
    }
    zip_entry_clear(archive);
    return result;
}

int zip_archive_close(ZipArchive* archive)
{
    if (!archive)
        return ZIP_ERR_NO_ARCHIVE;
    int result = 0;
    if (archive->writer && zipClose(archive->writer, nullptr) != ZIP_OK)
        result = ZIP_ERR_FINALISE;
    if (!archive->writer)
        result = ZIP_ERR_NOT_WRITING;
    // zipClose closes the file through zip_file_close even when it fails.
    if (archive->file)
        fclose(archive->file);
    free(archive->entry_name);
    free(archive);
    return result;
}
