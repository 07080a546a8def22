// The NDI runtime contract as the console and the tools include it.
//
// Records, values and functions follow the published 64-bit layouts of the
// ecosystem, so the console keeps working with any conforming runtime placed
// beside it. Every function has C linkage and the C calling convention.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>  // bool in C99 and later; a keyword in C23 and C++
#endif

#if defined(NDILIB_BUILDING_RUNTIME)
#  if defined(_WIN32)
#    define NDILIB_API __declspec(dllexport)
#  else
#    define NDILIB_API __attribute__((visibility("default")))
#  endif
#else
#  define NDILIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NDIlib_frame_type_e {
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
    NDIlib_frame_type_status_change = 100,
    NDIlib_frame_type_max = 0x7fffffff
} NDIlib_frame_type_e;

typedef enum NDIlib_recv_bandwidth_e {
    NDIlib_recv_bandwidth_metadata_only = -10,
    NDIlib_recv_bandwidth_audio_only = 10,
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_highest = 100,
    NDIlib_recv_bandwidth_max = 0x7fffffff
} NDIlib_recv_bandwidth_e;

typedef enum NDIlib_recv_color_format_e {
    NDIlib_recv_color_format_BGRX_BGRA = 0,
    NDIlib_recv_color_format_UYVY_BGRA = 1,
    NDIlib_recv_color_format_RGBX_RGBA = 2,
    NDIlib_recv_color_format_UYVY_RGBA = 3,
    NDIlib_recv_color_format_fastest = 100,
    NDIlib_recv_color_format_best = 101,
    NDIlib_recv_color_format_max = 0x7fffffff
} NDIlib_recv_color_format_e;

typedef enum NDIlib_frame_format_type_e {
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
    NDIlib_frame_format_type_max = 0x7fffffff
} NDIlib_frame_format_type_e;

#define NDI_LIB_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

typedef enum NDIlib_FourCC_video_type_e {
    NDIlib_FourCC_video_type_UYVY = 0x59565955,
    NDIlib_FourCC_video_type_UYVA = 0x41565955,
    NDIlib_FourCC_video_type_P216 = 0x36313250,
    NDIlib_FourCC_video_type_PA16 = 0x36314150,
    NDIlib_FourCC_video_type_YV12 = 0x32315659,
    NDIlib_FourCC_video_type_I420 = 0x30323449,
    NDIlib_FourCC_video_type_NV12 = 0x3231564E,
    NDIlib_FourCC_video_type_BGRA = 0x41524742,
    NDIlib_FourCC_video_type_BGRX = 0x58524742,
    NDIlib_FourCC_video_type_RGBA = 0x41424752,
    NDIlib_FourCC_video_type_RGBX = 0x58424752,
    NDIlib_FourCC_video_type_max = 0x7fffffff
} NDIlib_FourCC_video_type_e;

typedef enum NDIlib_FourCC_audio_type_e {
    NDIlib_FourCC_audio_type_FLTp = 0x70544C46,
    NDIlib_FourCC_audio_type_max = 0x7fffffff
} NDIlib_FourCC_audio_type_e;

// INT64_MAX in a timecode or timestamp: not defined / synthesise it.
#define NDIlib_send_timecode_synthesize INT64_MAX
#define NDIlib_recv_timestamp_undefined INT64_MAX

typedef struct NDIlib_source_t {
    const char* p_ndi_name;  // "MACHINE (Source)"
    union {
        const char* p_url_address;  // "ip:port"
        const char* p_ip_address;
    };
} NDIlib_source_t;

typedef struct NDIlib_find_create_t {
    bool show_local_sources;
    const char* p_groups;
    const char* p_extra_ips;  // comma-separated
} NDIlib_find_create_t;

typedef struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    NDIlib_recv_color_format_e color_format;
    NDIlib_recv_bandwidth_e bandwidth;
    bool allow_video_fields;
    const char* p_ndi_recv_name;
} NDIlib_recv_create_v3_t;

typedef struct NDIlib_video_frame_v2_t {
    int xres;
    int yres;
    NDIlib_FourCC_video_type_e FourCC;
    int frame_rate_N;
    int frame_rate_D;
    float picture_aspect_ratio;  // 0 means xres / yres
    NDIlib_frame_format_type_e frame_format_type;
    int64_t timecode;  // 100 ns units
    uint8_t* p_data;
    union {
        int line_stride_in_bytes;  // 0 means the packed stride
        int data_size_in_bytes;
    };
    const char* p_metadata;  // UTF-8 XML or null
    int64_t timestamp;       // 100 ns units since 1970 (UTC), set by the runtime
} NDIlib_video_frame_v2_t;

typedef struct NDIlib_audio_frame_v2_t {
    int sample_rate;
    int no_channels;
    int no_samples;
    int64_t timecode;
    float* p_data;  // planar
    int channel_stride_in_bytes;
    const char* p_metadata;
    int64_t timestamp;
} NDIlib_audio_frame_v2_t;

typedef struct NDIlib_metadata_frame_t {
    int length;  // bytes including the terminating zero; 0 means strlen
    int64_t timecode;
    char* p_data;
} NDIlib_metadata_frame_t;

typedef struct NDIlib_tally_t {
    bool on_program;
    bool on_preview;
} NDIlib_tally_t;

typedef struct NDIlib_recv_performance_t {
    int64_t video_frames;
    int64_t audio_frames;
    int64_t metadata_frames;
} NDIlib_recv_performance_t;

typedef struct NDIlib_send_create_t {
    const char* p_ndi_name;
    const char* p_groups;
    bool clock_video;
    bool clock_audio;
} NDIlib_send_create_t;

typedef struct NDIlib_find_instance_type* NDIlib_find_instance_t;
typedef struct NDIlib_recv_instance_type* NDIlib_recv_instance_t;
typedef struct NDIlib_send_instance_type* NDIlib_send_instance_t;

NDILIB_API bool NDIlib_initialize(void);
NDILIB_API void NDIlib_destroy(void);

NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings);
NDILIB_API bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);
NDILIB_API const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                                  uint32_t* p_no_sources);
NDILIB_API void NDIlib_find_destroy(NDIlib_find_instance_t p_instance);

NDILIB_API NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings);
NDILIB_API void NDIlib_recv_connect(NDIlib_recv_instance_t p_instance, const NDIlib_source_t* p_src);
NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                                      NDIlib_video_frame_v2_t* p_video_data,
                                                      NDIlib_audio_frame_v2_t* p_audio_data,
                                                      NDIlib_metadata_frame_t* p_metadata,
                                                      uint32_t timeout_in_ms);
NDILIB_API void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance, const NDIlib_audio_frame_v2_t* p_audio_data);
NDILIB_API void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API bool NDIlib_recv_set_tally(NDIlib_recv_instance_t p_instance, const NDIlib_tally_t* p_tally);
NDILIB_API void NDIlib_recv_get_performance(NDIlib_recv_instance_t p_instance, NDIlib_recv_performance_t* p_total,
                                            NDIlib_recv_performance_t* p_dropped);
NDILIB_API int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance);
NDILIB_API void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance);

NDILIB_API NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings);
NDILIB_API void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance, const NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_v2_t* p_audio_data);
NDILIB_API void NDIlib_send_send_metadata(NDIlib_send_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API bool NDIlib_send_get_tally(NDIlib_send_instance_t p_instance, NDIlib_tally_t* p_tally, uint32_t timeout_in_ms);
NDILIB_API int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms);
NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t p_instance);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(NDIlib_source_t) == 16, "NDIlib_source_t layout");
static_assert(sizeof(NDIlib_find_create_t) == 24, "NDIlib_find_create_t layout");
static_assert(sizeof(NDIlib_recv_create_v3_t) == 40, "NDIlib_recv_create_v3_t layout");
static_assert(sizeof(NDIlib_video_frame_v2_t) == 72, "NDIlib_video_frame_v2_t layout");
static_assert(offsetof(NDIlib_video_frame_v2_t, timecode) == 32, "timecode offset");
static_assert(offsetof(NDIlib_video_frame_v2_t, p_data) == 40, "p_data offset");
static_assert(offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48, "stride offset");
static_assert(offsetof(NDIlib_video_frame_v2_t, timestamp) == 64, "timestamp offset");
static_assert(sizeof(NDIlib_audio_frame_v2_t) == 56, "NDIlib_audio_frame_v2_t layout");
static_assert(offsetof(NDIlib_audio_frame_v2_t, channel_stride_in_bytes) == 32, "channel stride offset");
static_assert(sizeof(NDIlib_metadata_frame_t) == 24, "NDIlib_metadata_frame_t layout");
static_assert(sizeof(NDIlib_tally_t) == 2, "NDIlib_tally_t layout");
static_assert(sizeof(NDIlib_recv_performance_t) == 24, "NDIlib_recv_performance_t layout");
static_assert(sizeof(NDIlib_send_create_t) == 24, "NDIlib_send_create_t layout");
static_assert(offsetof(NDIlib_send_create_t, clock_audio) == 17, "clock_audio offset");
#endif
