// Writes RNN-T head tensors into a test model: the weights of one head, the per-head
// configuration arrays and the head name list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/model_writer.h"

namespace testing_model {

struct head_weights {
    std::string name;
    int V = 0, E = 0, J = 0,
        D = 0;       // vocabulary (blank last), LSTM width, joint width, input width
    int blank = -1;  // -1: V - 1
    int max_symbols = 1;
    std::vector<float> embed, lstm_w, lstm_r, lstm_b;  // [V,E], [4E,E], [4E,E], [8E]
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
    std::vector<std::string> pieces;  // one per id from 0; the pieces tensor joins them with NULs

    explicit head_weights(std::string head_name, int v, int e, int j, int d)
        : name(std::move(head_name)),
          V(v),
          E(e),
          J(j),
          D(d),
          embed(size_t(v) * e),
          lstm_w(size_t(4) * e * e),
          lstm_r(size_t(4) * e * e),
          lstm_b(size_t(8) * e),
          enc_w(size_t(j) * d),
          enc_b(j),
          pred_w(size_t(j) * e),
          pred_b(j),
          out_w(size_t(v) * j),
          out_b(v) {}
};

inline std::vector<uint8_t> joined_pieces(const std::vector<std::string> &pieces) {
    std::vector<uint8_t> bytes;
    for (const std::string &p : pieces) {
        bytes.insert(bytes.end(), p.begin(), p.end());
        bytes.push_back(0);
    }
    return bytes;
}

// The head's own tensors, f32 or (half) f16.
inline void write_head(model_writer &w, const head_weights &h, bool half = false) {
    auto put = [&](const std::string &suffix, std::vector<uint32_t> dims,
                   const std::vector<float> &v) {
        const std::string name = "heads." + h.name + "." + suffix;
        if (half)
            w.f16(name, std::move(dims), v);
        else
            w.f32(name, std::move(dims), v);
    };
    const uint32_t V = uint32_t(h.V), E = uint32_t(h.E), J = uint32_t(h.J), D = uint32_t(h.D);
    put("embed.weight", {V, E}, h.embed);
    put("lstm.W", {4 * E, E}, h.lstm_w);
    put("lstm.R", {4 * E, E}, h.lstm_r);
    put("lstm.B", {8 * E}, h.lstm_b);
    put("joint.enc.weight", {J, D}, h.enc_w);
    put("joint.enc.bias", {J}, h.enc_b);
    put("joint.pred.weight", {J, E}, h.pred_w);
    put("joint.pred.bias", {J}, h.pred_b);
    put("joint.out.weight", {V, J}, h.out_w);
    put("joint.out.bias", {V}, h.out_b);
    w.u8("tokenizer." + h.name + ".pieces", joined_pieces(h.pieces));
}

// "config.blank", "config.max_symbols" and "config.head_names" for these heads, in order.
inline void write_head_config(model_writer &w, const std::vector<head_weights> &heads) {
    std::vector<int32_t> blanks, maxes;
    std::vector<std::string> names;
    for (const head_weights &h : heads) {
        blanks.push_back(h.blank < 0 ? h.V - 1 : h.blank);
        maxes.push_back(h.max_symbols);
        names.push_back(h.name);
    }
    w.ints("config.blank", blanks);
    w.ints("config.max_symbols", maxes);
    w.u8("config.head_names", joined_pieces(names));
}

}  // namespace testing_model
