// Video notes written as JSON, CSV and SRT subtitles.
#include <gtest/gtest.h>

#include "modules/media/export.h"

namespace vuo {
namespace {

// Calls the notes exporter directly, with no store, and compares its whole text for each format.
// The shared notes cover both shapes: one with an end and no note text, one with note text and no
// end. The tests then cover empty lists, an unknown format, CSV quoting and the limits of SRT
// times and text.
const std::vector<Json> kNotes = {{{"t_start", 1.5}, {"t_end", 4}, {"label", "car"}},
                                  {{"t_start", 3661.5}, {"label", "person"}, {"note", "walking"}}};

std::string exported(const std::string& format, const std::vector<Json>& notes) {
    auto text = export_video_notes(format, notes);
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
}

TEST(MediaNotesExportTest, TheThreeFormats) {
    EXPECT_EQ(exported("csv", kNotes), "t_start,t_end,label,class,note\n1.5,4,car,,\n3661.5,,person,,walking\n");
    EXPECT_EQ(exported("srt", kNotes),
              "1\n00:00:01,500 --> 00:00:04,000\ncar\n\n2\n01:01:01,500 --> 01:01:04,500\nperson: walking\n\n");
    // JSON writes absent fields as null, so each note has the same five keys.
    EXPECT_EQ(exported("json", kNotes),
              "[\n  {\n    \"class\": null,\n    \"label\": \"car\",\n    \"note\": null,\n    \"t_end\": 4.0,\n"
              "    \"t_start\": 1.5\n  },\n  {\n    \"class\": null,\n    \"label\": \"person\",\n"
              "    \"note\": \"walking\",\n    \"t_end\": null,\n    \"t_start\": 3661.5\n  }\n]");
    // With no notes, CSV still has its header row, while SRT is empty.
    EXPECT_EQ(exported("json", {}), "[]");
    EXPECT_EQ(exported("csv", {}), "t_start,t_end,label,class,note\n");
    EXPECT_EQ(exported("srt", {}), "");
    auto refused = export_video_notes("JSON", kNotes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "the format must be json, csv or srt");
}

// CSV fields holding a comma, quote or line break are quoted, with inner quotes doubled.
TEST(MediaNotesExportTest, CsvQuotingAndSrtEdges) {
    EXPECT_EQ(exported("csv", {{{"t_start", 0.1}, {"t_end", nullptr}, {"label", "a,b"}, {"class", "say \"hi\""},
                                {"note", "two\nlines"}}}),
              "t_start,t_end,label,class,note\n0.1,,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\"\n");
    // Times round to the nearest millisecond, so 0.0004 gives 000 and 0.0005 gives 001. A negative
    // or missing start becomes 0, and hours may pass 99: 360000 seconds is 100:00:00. Note text is
    // trimmed and loses its blank lines, because a blank line ends an SRT cue; a note of spaces
    // alone leaves just the label.
    const struct {
        Json note;
        const char* cue;
    } cases[] = {
        {{{"t_start", 0.0004}, {"label", "a"}}, "1\n00:00:00,000 --> 00:00:03,000\na\n\n"},
        {{{"t_start", 0.0005}, {"label", "a"}}, "1\n00:00:00,001 --> 00:00:03,001\na\n\n"},
        {{{"t_start", -5}, {"t_end", 1}, {"label", "a"}}, "1\n00:00:00,000 --> 00:00:01,000\na\n\n"},
        {{{"t_start", 360000}, {"label", "a"}}, "1\n100:00:00,000 --> 100:00:03,000\na\n\n"},
        {{{"label", "person"}, {"note", "   "}}, "1\n00:00:00,000 --> 00:00:03,000\nperson\n\n"},
        {{{"label", "person"}, {"note", " first\r\n\n  second "}}, "1\n00:00:00,000 --> 00:00:03,000\nperson: first\nsecond\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(exported("srt", {c.note}), c.cue) << c.note.dump();
}

}  // namespace
}  // namespace vuo
