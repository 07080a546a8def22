// What orvelin-monitor prints: the console's receiver-log texts for each
// event, and the figures, as text lines or as JSON objects.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "figures.h"

namespace orvelin::monitor {

// The console's video line: the short form for the first picture, the long
// one with the interval (timestamps, in ms) for every later one.
std::string VideoText(int xres, int yres, int64_t timecode, bool first, double interval_ms);
// The console's line for any other frame type (audio, metadata, error,
// status change, anything else).
const char* EventText(int frame_type);
// The console's numbered log entry: "%6.1i :  %s".
std::string Numbered(int64_t number, const std::string& line);
// The name of a four-character code ("BGRA").
std::string FourccText(uint32_t fourcc);
// The kind of event for JSON: video, audio, metadata, error, status_change, unknown.
const char* EventKind(int frame_type);

// One JSON object as a line; invalid UTF-8 (in a foreign source's metadata
// or name) is replaced, never refused.
std::string JsonLine(const nlohmann::json& j);

// One line of figures; `label` is "figures" or "summary".
std::string FiguresText(const char* label, const Figures& f);
nlohmann::json FiguresJson(const char* label, const Figures& f);

}  // namespace orvelin::monitor
