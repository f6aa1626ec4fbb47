#pragma once
// The notes of a video written as JSON, CSV or SRT subtitles.
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

Json video_note_json(const Json& note);
// `notes` are the notes' fields, written in the order given.
Result<std::string> export_video_notes(const std::string& format, const std::vector<Json>& notes);

}  // namespace vuo
