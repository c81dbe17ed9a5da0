// The model outliner's rows: members, plates and packages, and the grouping
// of plates made from one component definition.
#include <algorithm>
#include <map>

#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/model/visibility.hpp"

namespace kivoro::app {

namespace {

// "Group" counts as no definition; otherwise unrelated plates drawn as plain groups would be
// listed as copies of one component.
std::string definition_of(const core::ModelObject& o) {
    if (!o.info) return "";
    std::string d = core::unicode::trim(o.info->definition_name);
    return d == "Group" ? "" : d;
}

OutlinerRow make_row(const core::ModelTables& m, uint32_t object, std::string label, std::string context) {
    const auto& o = m.objects[object];
    OutlinerRow row;
    row.label = std::move(label);
    row.definition = definition_of(o);
    row.context = std::move(context);
    // Lower-cased once here. The line breaks keep the end of one field and the start of the next
    // from reading as one word.
    row.search_text = core::unicode::to_lower(o.name + "\n" + (o.info ? o.info->instance_name : std::string()) + "\n" +
                                              row.definition + "\n" + row.context);
    row.object = object;
    return row;
}

// Sorts by the lower-cased key, computing each key once. Items with equal keys keep their order.
// The keys are copies, so moving the items out afterwards does not disturb them.
template <class T, class Key>
void sort_by_lower(std::vector<T>& items, Key key) {
    std::vector<std::pair<std::string, size_t>> keys;
    for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(core::unicode::to_lower(key(items[i])), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
    items = std::move(sorted);
}

}  // namespace

OutlinerLists outliner_members(const core::ModelTables& m) {
    OutlinerLists out;
    // One classified object switches the whole model to classifications; IFC classes are used only
    // when there is none, so the two are not mixed.
    bool gravlok = false;
    for (const auto& o : m.objects)
        if (o.info && (core::has_classification(o.info->dictionaries, "Member") ||
                       core::has_classification(o.info->dictionaries, "Plate"))) {
            gravlok = true;
            break;
        }
    // Marks packages already looked at, so each is labelled at most once however many members it
    // holds, even when it yields no label.
    std::vector<uint8_t> package_tried(m.objects.size(), 0);
    for (uint32_t i = 0; i < m.objects.size(); ++i) {
        const auto& o = m.objects[i];
        if (!o.info || o.effective_tag >= m.tags.size() || !core::is_body_tag(m.tags[o.effective_tag].name)) continue;
        const auto& dicts = o.info->dictionaries;
        // Plate is tested first, so an object that is both is listed as a plate only.
        const bool plate = gravlok ? core::has_classification(dicts, "Plate") : core::has_ifc_class(dicts, "IfcPlate");
        const bool member = !plate && (gravlok ? core::has_classification(dicts, "Member")
                                               : core::has_ifc_class(dicts, "IfcMember"));
        if (plate) {
            std::string context;
            bool found = false;
            // The context is the nearest enclosing member.
            for (auto p = o.parent; p && !found; p = m.objects[*p].parent)
                if (m.objects[*p].member) context = core::object_label(m, *p), found = true;
            if (!found)
                for (auto p = o.parent; p; p = m.objects[*p].parent)
                    if (m.objects[*p].info && m.objects[*p].parent) {
                        context = core::object_label(m, *p);
                        break;
                    }
            out.plates.push_back(make_row(m, i, core::object_label(m, i), std::move(context)));
        } else if (member) {
            out.members.push_back(make_row(m, i, core::object_label(m, i), ""));
        }
        // Tests the object's member flag rather than the class found above, so a package can be
        // listed through an object that got no row itself.
        if (o.member) {
            if (auto pkg = core::enclosing_package(m, i); pkg && !package_tried[*pkg]) {
                package_tried[*pkg] = 1;
                if (auto label = core::package_label(core::object_label(m, *pkg)))
                    out.packages.push_back(make_row(m, *pkg, *label, ""));
            }
        }
    }
    auto label_of = [](const OutlinerRow& r) -> const std::string& { return r.label; };
    sort_by_lower(out.members, label_of);
    sort_by_lower(out.plates, label_of);
    sort_by_lower(out.packages, label_of);
    // Only plates are counted; a definition used by two or more of them is shared.
    std::map<std::string, size_t> uses;
    for (const auto& r : out.plates)
        if (!r.definition.empty()) ++uses[r.definition];
    for (const auto& [definition, n] : uses)
        if (n >= 2) out.shared_definitions.insert(definition);
    return out;
}

// Rows with a shared definition are gathered under one entry, the others get an entry each.
// Entries keep the row pointers, so the rows must outlive them. A shared definition forms a group
// even if only one of its rows is passed in.
std::vector<OutlinerEntry> outliner_packages(const std::vector<const OutlinerRow*>& rows,
                                             const std::set<std::string>& shared_definitions) {
    std::vector<OutlinerEntry> entries;
    std::map<std::string, size_t> groups;
    for (const OutlinerRow* row : rows) {
        if (!row->definition.empty() && shared_definitions.count(row->definition)) {
            // Stores the entry's index, not its address, because entries may reallocate as it
            // grows.
            auto [at, fresh] = groups.try_emplace(row->definition, entries.size());
            if (fresh) entries.push_back({row->definition, {}});
            entries[at->second].rows.push_back(row);
        } else {
            entries.push_back({"", {row}});
        }
    }
    for (auto& e : entries) {
        if (e.group.empty()) continue;
        std::vector<std::pair<std::string, const OutlinerRow*>> keyed;
        for (const auto* r : e.rows) keyed.emplace_back(core::unicode::to_lower(r->context), r);
        // Within a group, rows go by context, then by object index, so plates with the same
        // context have a fixed order.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return a.second->object < b.second->object;
        });
        for (size_t i = 0; i < keyed.size(); ++i) e.rows[i] = keyed[i].second;
    }
    // Groups and single rows are sorted together, by definition or label. Every entry is created
    // with a row, so front() is valid.
    sort_by_lower(entries, [](const OutlinerEntry& e) -> const std::string& {
        return e.group.empty() ? e.rows.front()->label : e.group;
    });
    return entries;
}

}  // namespace kivoro::app
