/*
 * Keeps the assistant's skills as documents and finds the right one for a task.
 * seed_builtin_skills copies the table of built-in recipes into the store, propose_skill adds
 * suggestions that stay unused until their status becomes active, and active_skills is the filter
 * by status and organisation that listing, matching and loading share. Matching cuts the question
 * and each skill's name and description into words with text_words and takes the best score, while
 * loading needs the exact name. Nothing read from the store is kept between calls.
 */
#include "modules/assistant/skills.h"

#include <algorithm>

#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"
#include "modules/assistant/knowledge.h"

namespace vuo {

namespace {

constexpr std::uint64_t kActiveSkillsRead = 500;
// Several organisations can use the same name, next to a shared skill, so a lookup by name may
// return more than one document and its callers must check whose each one is.
constexpr std::uint64_t kSkillsPerName = 50;
// Counted in characters before the final "s" is dropped: "cars" has 4, passes and becomes "car",
// while "map" is ignored.
constexpr std::size_t kShortestWord = 4;
// find_fitting_skill gives no skill rather than a weak match: when the best score is 2, it returns
// none.
constexpr int kLeastFittingScore = 3;
// Counted in bytes. The slug holds only ASCII letters, digits and dashes when it is cut, so the
// cut cannot split a character.
constexpr std::size_t kLongestSlug = 40;
constexpr std::size_t kLongestDescription = 200;
// This limit and kLongestDescription count code points and bind only propose_skill; the built-in
// recipes below are not measured against them.
constexpr std::size_t kLongestSteps = 4000;

// The name is the key that seed_builtin_skills looks up, so renaming a row installs a new skill
// and leaves the old document in place. The recipes also refer to each other by name, and to steps
// by number: mark-for-training sends the assistant to step 2 of find-objects, which itself jumps
// to step 8. Renaming a skill or renumbering its steps means changing those references too. Words
// in angle brackets are for the assistant to fill in; no code here replaces them.
const std::vector<BuiltinSkill> kBuiltinSkills = {
    {"circles-on-map", "Put circles around trees, trucks or other objects of a source and show them on a map.",
     "Put a circle around every object of a source (trees, trucks, buildings, or the areas a model found) and show "
     "the circles on a map.\n"
     "Never read the features yourself and never type coordinates: one job draws every circle.\n"
     "1. Find the source: vuo_list {\"resource\": \"sources\", \"q\": \"<the most telling single word of the "
     "request, for example OpenStreetMap, labels or palm>\"}. When nothing comes back, try another single word, then "
     "list all sources with no \"q\". Read every name and pick the vector source the person meant; never take the "
     "first one without reading the names. Note its id.\n"
     "2. Draw the circles: vuo_start_job {\"kind\": \"geo.process\", \"title\": \"Circles around <objects>\", "
     "\"payload\": {\"operation\": \"circles\", \"source\": \"<source id>\", \"output_name\": \"<objects> circles\", "
     "\"params\": {\"radius_km\": 0.005}}}. It works for points and for areas. A radius of 0.005 km is 5 metres, "
     "right for a palm tree; 0.004 for a truck, 0.02 for a building and 0.03 for a grove.\n"
     "3. Wait: vuo_wait_job {\"id\": \"<job id>\"}. Its result has \"source\" (the new circles) and \"processed\" "
     "(how many). When \"processed\" is 0, say so and stop.\n"
     "4. Make the map: vuo_create {\"resource\": \"workspaces\", \"data\": {\"name\": \"<objects> circles\", "
     "\"layers\": [{\"id\": \"circles\", \"type\": \"source\", \"source\": \"<circles source id>\", \"name\": "
     "\"<objects> circles\", \"visible\": true}]}}. Give it no view: the map then opens framed on all the circles.\n"
     "5. Open it: vuo_show {\"path\": \"/maps/<id of the map you just made>\"}.\n"
     "6. Answer in two or three sentences: how many circles, and the name of the map."},
    {"find-objects",
     "Find single objects such as palm trees, trucks or cars in a picture: guide the person to mark examples, teach "
     "a detector, circle them on a map.",
     "Find single objects (palm trees, trucks, cars, boats) in a fine satellite picture and circle them on a map. "
     "Without a detector for the object, the person teaches one: you open the marking page, the person marks, then "
     "you teach it. Work on the person's screen with vuo_show so that they see each step.\n"
     "1. Look for a detector: vuo_list {\"resource\": \"models\", \"q\": \"<object word>\"}. Use one whose "
     "description starts with \"Finds <object>\" (made by detector.train) and go to step 8. A model of the kind "
     "pixel_classifier finds areas, not single objects: do not use it here.\n"
     "2. The picture: pictures are files: vuo_list {\"resource\": \"files\", \"q\": \"tif\"}. Check its detail with "
     "vuo_command {\"name\": \"geo.raster_info\", \"args\": {\"file\": \"<file id>\"}}: pixel_size_m must be 0.6 or "
     "less to see one tree or truck. When no picture is fine enough, say so and stop: free Sentinel-2 pictures (10 m) "
     "cannot show single objects, and buying pictures is a big step for the person.\n"
     "3. A marking project: vuo_list {\"resource\": \"annotation_projects\", \"q\": \"<object word>\"}. Reuse one "
     "with the same picture and a class with \"role\": \"area\". Otherwise make one: vuo_create {\"resource\": "
     "\"annotation_projects\", \"data\": {\"name\": \"<objects> to mark\", \"kind\": \"draw\", \"review_required\": "
     "false, \"picture\": \"<file id>\", \"classes\": [{\"name\": \"<object>\", \"shape\": \"box\", \"color\": "
     "\"#e8590c\"}, {\"name\": \"work area\", \"shape\": \"polygon\", \"role\": \"area\", \"color\": \"#fcc419\"}], "
     "\"instructions\": \"Draw a few work areas, then box every <object> inside each one.\"}}.\n"
     "4. Open the marking page on the person's screen: vuo_show {\"path\": \"/teach/<project id>\"}.\n"
     "5. Tell the person in a few short lines: on the page that just opened, pick \"work area\" and draw 4 or more "
     "yellow areas in different places; then pick the object's class, choose \"Draw a box\" and box EVERY such object "
     "inside each yellow area (one left out teaches the detector that it is not one); about 50 boxes in all is a good "
     "start; \"Remove a shape\" deletes a wrong one. Ask them to write \"done\" when they finish, then end the "
     "answer: do not teach the detector before they say done.\n"
     "6. When they say done, teach the detector; it is a big step and waits for their approval: vuo_start_job "
     "{\"kind\": \"detector.train\", \"title\": \"Teach a <object> finder\", \"payload\": {\"project\": \"<project "
     "id>\"}}, then vuo_wait_job {\"id\": \"<job id>\", \"max_seconds\": 1800}, and wait again the same way while it "
     "is still running.\n"
     "7. Read the result: \"model\" is the new detector. Say its score in plain words from \"metrics\": recall 0.8 "
     "means it found 8 of every 10 objects in work areas it never learned from; precision 0.9 means 9 of every 10 "
     "boxes it drew were real. When the job failed, tell the person its error in plain words and what to fix on the "
     "marking page, and stop.\n"
     "8. Run the detector on the whole picture: vuo_start_job {\"kind\": \"model.infer_picture\", \"title\": \"Find "
     "<objects>\", \"payload\": {\"model\": \"<model id>\", \"picture\": \"<file id>\", \"output_name\": \"<objects> "
     "found\"}}, then vuo_wait_job. Its result has \"source\" (one box per object found) and \"detections\" (how "
     "many).\n"
     "9. Circle them (do not skip this): vuo_start_job {\"kind\": \"geo.process\", \"title\": \"Circles around "
     "<objects>\", \"payload\": {\"operation\": \"circles\", \"source\": \"<source of step 8>\", \"output_name\": "
     "\"<objects> circles\", \"params\": {\"radius_km\": 0.005}}}, then vuo_wait_job; 0.004 for trucks and cars.\n"
     "10. Make the map with the photo under the circles, exactly like this: vuo_create {\"resource\": "
     "\"workspaces\", \"data\": {\"name\": \"<objects> found\", \"layers\": [{\"id\": \"picture\", \"type\": "
     "\"raster\", \"file\": \"<file id>\", \"name\": \"Picture\", \"visible\": true, \"opacity\": 1}, {\"id\": "
     "\"circles\", \"type\": \"source\", \"source\": \"<circles source id>\", \"name\": \"<objects> circles\", "
     "\"visible\": true}]}} with no view, then open it: vuo_show {\"path\": \"/maps/<id of that map>\"}.\n"
     "11. Answer in two or three sentences: how many were found, the detector's score, and that the person can mark "
     "more and say \"teach it again\" to improve it."},
    {"find-areas",
     "Find large areas such as groves, farms or water in a 10 m picture with a picture model, then circle them.",
     "Find large areas (palm groves, farms, water, built-up land) in a satellite picture with a picture pixel model, "
     "then circle what it found; for single objects such as one palm tree or one truck, use skill find-objects "
     "instead.\n"
     "1. The model: vuo_list {\"resource\": \"models\", \"q\": \"<object word>\"}. Use an active one. When there is "
     "none, say that a model must be taught first (skill train-picture-model).\n"
     "2. The picture: vuo_get {\"resource\": \"models\", \"id\": \"<model id>\"}; its meta.picture is the picture "
     "it learned from: use that id, unless the person named another picture (pictures are files: vuo_list "
     "{\"resource\": \"files\", \"q\": \"tif\"}).\n"
     "3. Start small, inside the picture: vuo_command {\"name\": \"geo.raster_info\", \"args\": {\"file\": "
     "\"<picture id>\"}} gives the picture's bbox and vuo_command {\"name\": \"geo.search_place\", \"args\": {\"q\": "
     "\"<place>\"}} the place's bbox. Use a box of about 5 km where the two overlap: [west, south, east, north], every "
     "edge inside the picture's bbox.\n"
     "4. Run the model on the box: vuo_start_job {\"kind\": \"pixel.classify\", \"title\": \"Find <objects> in "
     "<place>\", \"payload\": {\"model\": \"<model id>\", \"picture\": \"<picture id>\", \"bbox\": [<west>, <south>, "
     "<east>, <north>], \"vectorize\": true, \"output_name\": \"<objects> found in <place>\"}}, then vuo_wait_job. "
     "Its result has \"polygon_source\" (the areas found) and \"class_area_km2\".\n"
     "5. When \"polygon_source\" is empty, read \"polygons_note\" and try a smaller box.\n"
     "6. Circle the areas: vuo_start_job {\"kind\": \"geo.process\", \"title\": \"Circles around <objects>\", "
     "\"payload\": {\"operation\": \"circles\", \"source\": \"<polygon_source>\", \"output_name\": \"<objects> "
     "circles\", \"params\": {\"radius_km\": 0.03}}}, then vuo_wait_job. Use \"circles\", not \"buffer\": buffer "
     "skips areas.\n"
     "7. Make the map: vuo_create {\"resource\": \"workspaces\", \"data\": {\"name\": \"<objects> found in "
     "<place>\", \"layers\": [{\"id\": \"circles\", \"type\": \"source\", \"source\": \"<circles source id>\", "
     "\"name\": \"<objects> circles\", \"visible\": true}]}} with no view, so that it opens framed on the circles, "
     "then open it with vuo_show {\"path\": \"/maps/<id of that map>\"}.\n"
     "8. Tell the person how many areas were found, and honestly: free Sentinel-2 pictures have 10 m pixels, so a "
     "found area is a group of trees (a grove), not one tree; single trees and vehicles such as trucks need pictures "
     "of 0.5 m or finer, and buying them is a big step for the person to approve."},
    {"train-picture-model",
     "Teach a picture model from labelled areas such as water or forest (training waits for approval).",
     "Teach a picture pixel model from labelled areas (water, forest, groves) so that it can find more of them; for "
     "single objects such as one palm tree or one truck, use skill find-objects instead.\n"
     "1. Examples: a vector source of points or shapes whose features have a \"class\", for example palm trees with "
     "class palm. Find it with vuo_list {\"resource\": \"sources\", \"q\": \"<word>\"}. A model learns better when "
     "it also has examples of what is not the object (class other).\n"
     "2. Picture: the satellite picture the examples lie on. Pictures are files: vuo_list {\"resource\": \"files\", "
     "\"q\": \"tif\"}; a model that learned before keeps its picture in meta.picture. Note the file id.\n"
     "3. Model: reuse a picture model from vuo_list {\"resource\": \"models\", \"q\": \"<word>\"}. Only when there "
     "is none, make one: vuo_list {\"resource\": \"architectures\", \"q\": \"pixel\"}, then vuo_create "
     "{\"resource\": \"models\", \"data\": {\"name\": \"<object> finder\", \"architecture\": \"<architecture "
     "id>\"}}.\n"
     "4. Train; this is a big step, so it waits for the person's approval: vuo_start_job {\"kind\": "
     "\"pixel.train\", \"title\": \"Teach <model name>\", \"payload\": {\"model\": \"<model id>\", \"source\": "
     "\"<examples source id>\", \"picture\": \"<picture id>\"}}.\n"
     "5. Once approved, wait: vuo_wait_job {\"id\": \"<job id>\", \"max_seconds\": 900}. Say the \"accuracy\" of "
     "the result in plain words: 0.87 means it was right 87 times in 100 on examples it had not seen.\n"
     "6. Offer to run it on a small area (skill find-areas)."},
    {"mark-for-training", "Let people mark objects such as trucks on a picture when there is no model for them yet.",
     "People mark examples of an object (palm trees, trucks) on a picture so a detector can learn it. Follow skill "
     "find-objects: load it with skill_load {\"name\": \"find-objects\"} and start at its step 2."},
    {"check-health", "Check the app's health and the failed jobs, and propose fixes.",
     "Check that the app is healthy and say what needs attention.\n"
     "1. vuo_command {\"name\": \"system.stats\"} and vuo_command {\"name\": \"system.integrity\"}.\n"
     "2. Failed jobs: vuo_list {\"resource\": \"jobs\", \"filters\": {\"status\": \"failed\"}, \"sort\": "
     "\"-created_at\", \"limit\": 10}. Read the \"error\" of each.\n"
     "3. Reply with a short report in plain words: what is fine, and what failed and why.\n"
     "4. If something needs fixing, propose the fix as a change for the person to approve; vuo_describe {\"name\": "
     "\"job.rerun\"} shows how to retry a job. If all is well, say so in one line."},
};

// A missing key and a value that is not text both give an empty string, so callers cannot tell
// these from a text that is really empty.
std::string text_of(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null means there is no text name, which differs from an empty name. The pointer leads into the
// document itself, so it is good only while that document lives and its data stays unchanged.
const std::string* name_of(const Document& doc) {
    auto it = doc.data.find("name");
    return it != doc.data.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Plain range checks keep the answer independent of the locale, and they accept a negative char,
// which std::isalnum does not allow.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

const std::vector<BuiltinSkill>& builtin_skills() { return kBuiltinSkills; }

// Each helper takes the resource by move and returns it, so the result must be assigned back to r
// before the next step. The field defaults matter to the writers in this file: a skill created
// without a status is active and one without the flag is not built-in, so propose_skill has to
// write "proposed" and seeding has to write "builtin" true.
Resource register_agent_skills() {
    Resource r = new_resource(kSkillsKind, "skill", "Assistant skills");
    r = resource_group(std::move(r), "assistant");
    r = resource_help(std::move(r),
                      "Step-by-step recipes the assistant follows for common tasks. A skill the assistant proposes "
                      "waits until an administrator turns it on.");
    r.scope = ResourceScope::shared;
    r = resource_title_field(std::move(r), "name");
    r = resource_fields(
        std::move(r),
        {
            field_help(searched(listed(required(text_field("name")))),
                       "A short name with dashes, for example circles-on-map."),
            field_help(listed(required(text_field("description"))), "One line: when the assistant should use it."),
            field_help(required(long_field("body")), "The steps, with the exact tool calls."),
            field_help(listed(with_default(enum_field("status", {"active", "proposed", "off"}), "active")),
                       "Only active skills are offered to the assistant."),
            field_help(read_only(listed(with_default(bool_field("builtin"), false))),
                       "Built-in skills come with the app and are updated with it."),
        });
    return on_before_delete(std::move(r), refuse_builtin_skill_delete);
}

// Turning a built-in skill off lasts, because seeding leaves the status alone. A deleted one would
// be created again, as active, by the next seeding.
Result<void> refuse_builtin_skill_delete(const Context&, const Document& skill) {
    auto flag = skill.data.find("builtin");
    // Only the JSON value true blocks the delete; a missing flag or the text "true" lets it
    // through.
    if (flag != skill.data.end() && *flag == Json(true))
        return invalid("Built-in skills cannot be deleted. Turn it off instead.");
    return {};
}

// Goes through the table in order, and for each row either leaves the stored copy, updates it or
// creates it, so it can be run again without making duplicates. The first store error ends the
// run; rows handled before it stay saved, and a later run carries on from what it finds.
Result<void> seed_builtin_skills(const Context& ctx) {
    for (const BuiltinSkill& row : kBuiltinSkills) {
        auto found = find_docs_by_field(*ctx.engine, kSkillsKind, "name", Json(row.name), kSkillsPerName);
        if (!found) return found.error();
        const Document* copy = nullptr;
        for (const Document& doc : *found) {
            auto flag = doc.data.find("builtin");
            // A skill that an organisation wrote under the same name fails this test, so seeding
            // never overwrites it. Both conditions are needed to recognise the program's own copy.
            if (!doc.org && flag != doc.data.end() && *flag == Json(true)) {
                copy = &doc;
                break;
            }
        }
        if (copy) {
            auto body = copy->data.find("body");
            auto description = copy->data.find("description");
            // Equal texts mean no write, so an unchanged program leaves its skills untouched. A
            // missing field counts as different and is filled in by the update.
            if (body != copy->data.end() && *body == Json(row.steps) && description != copy->data.end() &&
                *description == Json(row.description))
                continue;
            // Only the two texts are sent. Adding the status here would turn a skill back on that
            // an administrator had switched off.
            auto changed =
                update_doc(ctx, kSkillsKind, copy->id, Json{{"description", row.description}, {"body", row.steps}});
            if (!changed) return changed.error();
            continue;
        }
        // The flag has to be stored as true: the lookup above relies on it, and without it the
        // next run would not recognise this document and would create another.
        auto made = create_doc(ctx, kSkillsKind,
                               Json{{"name", row.name},
                                    {"description", row.description},
                                    {"body", row.steps},
                                    {"status", "active"},
                                    {"builtin", true}});
        if (!made) return made.error();
    }
    return {};
}

// Being stable, it leaves documents with equal names in the order they came in, for example a
// shared skill and an organisation's skill of the same name.
void sort_docs_by_name(std::vector<Document>& docs) {
    std::stable_sort(docs.begin(), docs.end(), [](const Document& a, const Document& b) {
        const std::string* x = name_of(a);
        const std::string* y = name_of(b);
        // A nameless document comes before a named one, and two nameless ones count as equal.
        // Returning true for two nameless ones would break the strict ordering that
        // std::stable_sort requires.
        if (!x || !y) return !x && y;
        return *x < *y;
    });
}

// Works by code point, so a two-byte letter such as "é" gives one dash, not two. It adds to what
// `out` already holds, and runs of dashes are left for the caller to fold.
void dash_non_alnum(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto cp = next_code_point(text, pos);
        // A byte that cannot be decoded is stepped over alone and becomes one dash. Setting the
        // position here also makes sure that the loop moves on.
        if (!cp) pos = at + 1;
        // The range check must come before the cast: U+0141 cut down to one byte would be 0x41 and
        // pass as the letter "A".
        if (cp && *cp < 0x80 && ascii_alnum(static_cast<char>(*cp))) {
            out += static_cast<char>(*cp);
        } else {
            out += '-';
        }
    }
}

// Collects letters and digits into a piece and closes it at each other character. The words keep
// the order of their first appearance and none is repeated: "Trees, tree and 3 trucks" gives
// "tree" and "truck", since "and" and "3" are too short.
std::vector<std::string> text_words(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    std::size_t chars = 0;
    auto flush = [&] {
        // `chars` counts code points, not bytes, so words in scripts with several bytes per letter
        // are held to the same length.
        if (chars >= kShortestWord) {
            std::string word = unicode_lower(piece);
            // This is a plain cut, not grammar: "class" becomes "clas". It does no harm to
            // matching as long as both sides go through this function.
            if (!word.empty() && word.back() == 's') word.pop_back();
            // The comparison comes after lower-casing and cutting the "s", so "Truck" and "trucks"
            // count once.
            if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
        }
        piece.clear();
        chars = 0;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) pos = at + 1;
        if (cp && alphanumeric(*cp)) {
            // The original bytes are copied as they are; lower-casing waits until the whole piece
            // is known.
            piece.append(text.substr(at, pos - at));
            ++chars;
        } else {
            flush();
        }
    }
    // Text that ends in a letter or digit has no separator to close its last piece, so that word
    // would be lost without this call.
    flush();
    return out;
}

// Listing, matching and loading all start here, so a skill that is off or only proposed cannot
// reach the assistant through them. A failed read is passed on as an error and is not turned into
// an empty list.
Result<std::vector<Document>> active_skills(const Context& ctx) {
    auto found = find_docs_by_field(*ctx.engine, kSkillsKind, "status", Json("active"), kActiveSkillsRead);
    if (!found) return found.error();
    std::vector<Document> out;
    for (Document& doc : *found) {
        // A skill without an organisation is for everyone. A person without an organisation gets
        // only those, and the test on org_id has to come before it is read.
        if (!doc.org || (ctx.actor.org_id && *doc.org == *ctx.actor.org_id)) out.push_back(std::move(doc));
    }
    // The fixed order carries through to the list text, to the names in the message of
    // load_skill_steps and to the choice between equal scores in find_fitting_skill.
    sort_docs_by_name(out);
    return out;
}

std::string skills_list_text(const Context& ctx) {
    auto skills = active_skills(ctx);
    // The result is plain text with no place for an error, so a failed read looks the same as
    // having no skills.
    if (!skills) return "";
    std::string out;
    for (const Document& s : *skills)
        out += "- " + text_of(s.data, "name") + ": " + text_of(s.data, "description") + "\n";
    return out;
}

// Scores each active skill by the words it shares with the question and returns a copy of the best
// one. No match, no skills and a failed read all give an empty result, so the caller can simply go
// on without a skill.
std::optional<Document> find_fitting_skill(const Context& ctx, const std::string& query) {
    const std::vector<std::string> question = text_words(query);
    // A question made only of short words, such as "do it", leaves nothing to compare, so the
    // store is not read.
    if (question.empty()) return std::nullopt;
    auto skills = active_skills(ctx);
    if (!skills || skills->empty()) return std::nullopt;
    const Document* best = nullptr;
    int best_score = 0;
    for (const Document& s : *skills) {
        std::string name = text_of(s.data, "name");
        std::replace(name.begin(), name.end(), '-', ' ');
        const int score = term_overlap_score(question, text_words(name), text_words(text_of(s.data, "description")));
        if (score < kLeastFittingScore) continue;
        // With ">=" the later skill wins a tie. As the list is sorted by name, of two skills that
        // both score 5 the one whose name comes last is chosen.
        if (!best || score >= best_score) {
            best = &s;
            best_score = score;
        }
    }
    if (!best) return std::nullopt;
    // `best` points into the local list, which ends with this function, so the document is
    // returned as a copy.
    return *best;
}

// Searches and gathers the names in one pass, so that a miss can tell the assistant which names it
// may use. When nothing matches, the loop has seen each skill and the list is complete.
Result<Json> load_skill_steps(const Context& ctx, const std::string& name) {
    auto skills = active_skills(ctx);
    if (!skills) return skills.error();
    const std::string wanted(trim_white(name));
    std::string names;
    for (const Document& s : *skills) {
        const std::string* n = name_of(s);
        // The match is exact apart from white space around the wanted name: "Find-Areas" does not
        // load find-areas.
        if (n && *n == wanted) {
            Json out = Json::object();
            out["name"] = *n;
            auto body = s.data.find("body");
            // A body that is missing or not text becomes null, so "steps" is present in each
            // successful answer.
            out["steps"] = body != s.data.end() && body->is_string() ? *body : Json(nullptr);
            return out;
        }
        if (n) names += (names.empty() ? "" : ", ") + *n;
    }
    return not_found("There is no skill called \"" + name + "\". The skills are: " + names + ".");
}

// Cleans the input, checks it, looks for a name already taken and only then writes. Nothing is
// stored when a check fails, and the answer carries the cleaned name, which may differ from the
// one given.
Result<Json> propose_skill(const Context& ctx, const std::string& name, const std::string& description,
                           const std::string& steps) {
    std::string dashed;
    // Lower-casing first makes names that differ only in ASCII case end up as the same slug, so
    // the check for a taken name sees them as equal.
    dash_non_alnum(ascii_lower(trim_white(name)), dashed);
    std::string slug;
    std::size_t from = 0;
    // Joins the parts between dashes with single dashes and drops empty ones. "Palm Trees!"
    // arrives as "palm-trees-": the parts "palm" and "trees" are taken, the empty end is skipped,
    // and the slug is "palm-trees". Each turn moves past the dash it found, so the loop ends after
    // the last part.
    while (from <= dashed.size()) {
        std::size_t at = dashed.find('-', from);
        if (at == std::string::npos) at = dashed.size();
        if (at > from) slug += (slug.empty() ? "" : "-") + dashed.substr(from, at - from);
        from = at + 1;
    }
    if (slug.size() > kLongestSlug) slug.resize(kLongestSlug);
    const std::string brief(trim_white(description));
    const std::string body(trim_white(steps));
    // A name without ASCII letters or digits leaves only dashes, hence an empty slug, and is
    // refused here just like a blank one.
    if (slug.empty() || brief.empty() || body.empty())
        return invalid("A skill needs a name, a one-line description and its steps.");
    // The lengths are those of the texts as given, so white space at their ends counts although it
    // is not stored.
    if (code_point_length(steps) > kLongestSteps || code_point_length(description) > kLongestDescription)
        return invalid("Keep a skill short: one line to describe it, and its steps under 4,000 characters.");
    auto found = find_docs_by_field(*ctx.engine, kSkillsKind, "name", Json(slug), kSkillsPerName);
    if (!found) return found.error();
    for (const Document& doc : *found) {
        // A name used by another organisation does not stand in the way, and the person is not
        // told about it. Skills that are off or proposed do block the name, because this lookup
        // does not ask for a status.
        if (!doc.org || (ctx.actor.org_id && *doc.org == *ctx.actor.org_id))
            return conflict("There is already a skill called \"" + slug + "\". Pick another name.");
    }
    // The write runs under the system context, not the person's own. The status "proposed" keeps
    // the new skill out of active_skills until someone changes it.
    auto made = create_doc(as_system(ctx), kSkillsKind,
                           Json{{"name", slug}, {"description", brief}, {"body", body}, {"status", "proposed"}});
    if (!made) return made.error();
    Json out = Json::object();
    out["name"] = slug;
    out["note"] = "Saved for an administrator to look at. It is not used until they turn it on.";
    out["proposed"] = made->id;
    return out;
}

}  // namespace vuo
