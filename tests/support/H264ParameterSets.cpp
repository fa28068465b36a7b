#include "support/H264ParameterSets.h"

namespace kavro::test {

namespace {

class BitWriter {
  public:
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
    }
    void ue(uint32_t value) {
        const uint32_t coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        put(0, length);
        put(coded, length + 1);
    }
    void se(int32_t value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }
    // The RBSP stop bit and zero padding, behind the NAL header byte.
    Bytes unit(uint8_t header) {
        bits_.push_back(true);
        while (bits_.size() % 8) bits_.push_back(false);
        Bytes unit = {header};
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>((byte << 1) | bits_[i + j]);
            unit.push_back(byte);
        }
        return unit;
    }

  private:
    std::vector<bool> bits_;
};

}  // namespace

Bytes baselineSequenceParameterSet(uint32_t widthInMacroblocks, uint32_t heightInMacroblocks) {
    BitWriter bits;
    bits.put(66, 8);  // profile_idc
    bits.put(0, 8);   // constraint flags
    bits.put(31, 8);  // level_idc
    bits.ue(0);       // seq_parameter_set_id
    bits.ue(0);       // log2_max_frame_num_minus4
    bits.ue(2);       // pic_order_cnt_type
    bits.ue(1);       // max_num_ref_frames
    bits.put(0, 1);   // gaps_in_frame_num_value_allowed_flag
    bits.ue(widthInMacroblocks - 1);
    bits.ue(heightInMacroblocks - 1);
    bits.put(1, 1);  // frame_mbs_only_flag
    bits.put(1, 1);  // direct_8x8_inference_flag
    bits.put(0, 1);  // frame_cropping_flag
    bits.put(0, 1);  // vui_parameters_present_flag
    return bits.unit(0x67);
}

Bytes baselinePictureParameterSet() {
    BitWriter bits;
    bits.ue(0);      // pic_parameter_set_id
    bits.ue(0);      // seq_parameter_set_id
    bits.put(0, 1);  // entropy_coding_mode_flag
    bits.put(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    bits.ue(0);      // num_slice_groups_minus1
    bits.ue(0);      // num_ref_idx_l0_default_active_minus1
    bits.ue(0);      // num_ref_idx_l1_default_active_minus1
    bits.put(0, 1);  // weighted_pred_flag
    bits.put(0, 2);  // weighted_bipred_idc
    bits.se(0);      // pic_init_qp_minus26
    bits.se(0);      // pic_init_qs_minus26
    bits.se(0);      // chroma_qp_index_offset
    bits.put(1, 1);  // deblocking_filter_control_present_flag
    bits.put(0, 1);  // constrained_intra_pred_flag
    bits.put(0, 1);  // redundant_pic_cnt_present_flag
    return bits.unit(0x68);
}

Bytes baselineIDRSlice() {
    BitWriter bits;
    bits.ue(0);      // first_mb_in_slice
    bits.ue(7);      // slice_type: I, all slices
    bits.ue(0);      // pic_parameter_set_id
    bits.put(0, 4);  // frame_num
    bits.ue(0);      // idr_pic_id
    bits.put(0, 1);  // no_output_of_prior_pics_flag
    bits.put(0, 1);  // long_term_reference_flag
    bits.se(0);      // slice_qp_delta
    bits.ue(1);      // disable_deblocking_filter_idc
    for (int i = 0; i < 64; ++i) bits.put(0xA5, 8);
    return bits.unit(0x65);
}

Bytes annexBAccessUnit(const std::vector<Bytes>& units) {
    Bytes bytes;
    for (const Bytes& unit : units) {
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

}  // namespace kavro::test
