// Erection sequences: pieces named by their marks (B101, C205a, B101-2) and
// objects joined by tier tags (S_B:1) put into stages, one sequence per
// package plus one for loose pieces, and the playback step that hides what is
// not yet up. Pure functions; nothing fails.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// What a piece mark's letter says: C a column, B a beam.
enum class PieceKind : uint8_t { Column, Beam };

struct PieceMark {
    std::string suffix;  // 0..2 lower-case letters after the digits
    std::string sub;     // 1..8 letters or digits after "-", or empty
    uint32_t tier = 0;   // number / 100
    uint32_t number = 0;
    PieceKind kind = PieceKind::Column;
    bool operator==(const PieceMark&) const = default;
};

struct ErectionPiece {
    uint32_t object = 0;
    PieceMark mark;
    bool operator==(const ErectionPiece&) const = default;
};

struct ErectionStage {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t attached = 0;
    uint32_t tier = 0;
    PieceKind kind = PieceKind::Column;
    bool operator==(const ErectionStage&) const = default;
};

// Where an object stands in a sequence: attached to a stage, a piece of it, or in none.
enum class PlacementKind : uint32_t { Attached, Piece, None };

struct ErectionPlacement {
    PlacementKind kind = PlacementKind::None;
    uint32_t position = 0;  // piece only
    uint32_t stage = 0;     // piece and attached
    bool operator==(const ErectionPlacement&) const = default;
};

struct ErectionScope {
    enum Kind : uint8_t { WholeModel = 0, Package = 1, NoPackage = 2 };
    Kind kind = WholeModel;
    uint32_t package = 0;  // the package object, for Package
    bool operator==(const ErectionScope&) const = default;
};

struct ErectionSequence {
    std::string title;
    std::vector<ErectionStage> stages;
    std::vector<ErectionPiece> pieces;
    std::vector<uint64_t> stage_ends;
    std::vector<ErectionPlacement> placements;  // one per object
    std::vector<uint8_t> out_of_scope;          // one per object
    ErectionScope scope;
    bool any_out_of_scope = false;
};

struct ErectionView {
    uint64_t step = 0;
    uint8_t current_stage_only = 0;
    uint8_t hide_out_of_scope = 0;
};

std::optional<PieceMark> parse_piece_mark(std::string_view name);
// (kind 1 beams / 0 columns, tier)
std::optional<std::pair<PieceKind, uint32_t>> parse_tier_tag(std::string_view tag_name);
std::string ordinal_word(uint32_t n);
std::string erection_stage_name(const ErectionStage& stage);
// "B101 - B112", or one mark; `stage` must be below the number of stages.
std::string erection_stage_range(const ErectionSequence& sequence, size_t stage);
std::string piece_label(const PieceMark& mark);

ErectionSequence build_erection_sequence(const ModelTables& model, ErectionScope scope);
// One plan per package holding pieces (ascending package object), then "Not in
// a package" for loose pieces; empty when the model has no pieces.
std::vector<ErectionSequence> erection_plans(const ModelTables& model);
// Clears (never sets) the bytes of what is not shown at view.step.
void apply_erection_step(const ErectionSequence& sequence, const ErectionView& view, std::span<uint8_t> visible);

}  // namespace kivoro::core
