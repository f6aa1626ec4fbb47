#pragma once
// One value built from the JSON library's events, as the library's own builder builds it (a repeated
// member name keeps its last value), but each list is made at its final size: its elements wait on one
// stack that is reused from value to value, instead of each list growing (and moving) element by element.
#include <string>
#include <utility>
#include <vector>

#include "kernel/json.h"

namespace vuo {

class JsonTree {
public:
    // The next value goes to `target` once it is whole.
    void begin(Json& target) {
        target_ = &target;
        frames_.clear();
        elements_.clear();
    }
    bool building() const { return target_ != nullptr; }
    // Lists and objects open; 0 once the value is whole.
    std::size_t depth() const { return frames_.size(); }

    void value(Json&& v) {
        if (frames_.empty()) {
            *target_ = std::move(v);
            target_ = nullptr;
            return;
        }
        Frame& top = frames_.back();
        if (top.object) top.value.get_ref<Json::object_t&>().insert_or_assign(std::move(top.key), std::move(v));
        else elements_.push_back(std::move(v));
    }
    void key(std::string&& k) { frames_.back().key = std::move(k); }
    void start(bool object) {
        Frame& f = frames_.emplace_back();
        f.object = object;
        if (object) f.value = Json::object();
        f.first = elements_.size();
    }
    void end() {
        Frame& top = frames_.back();
        Json v;
        if (top.object) {
            v = std::move(top.value);
        } else {
            auto first = elements_.begin() + static_cast<std::ptrdiff_t>(top.first);
            v = Json(Json::array_t(std::make_move_iterator(first), std::make_move_iterator(elements_.end())));
            elements_.erase(first, elements_.end());
        }
        frames_.pop_back();
        value(std::move(v));
    }

private:
    struct Frame {
        bool object = false;
        Json value;       // an object being filled
        std::string key;  // its member being read
        std::size_t first = 0;  // a list's first element on the stack
    };
    Json* target_ = nullptr;
    std::vector<Frame> frames_;
    std::vector<Json> elements_;
};

}  // namespace vuo
