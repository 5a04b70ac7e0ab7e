#include "PictureReader.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

void PictureReader::Free::operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }

void PictureReader::Free::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

PictureReader::PictureReader()
    : m_parser(av_parser_init(AV_CODEC_ID_H264)), m_context(avcodec_alloc_context3(nullptr)) {
    if (!m_parser || !m_context) return;
    // Each call is one whole access unit: the parser reads it at once instead of
    // holding it back until the start of the next one shows where it ends.
    m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    m_context->codec_type = AVMEDIA_TYPE_VIDEO;
    m_context->codec_id = AV_CODEC_ID_H264;
    // A unit without a picture, or with a picture whose sets never came, is the
    // device's per-frame chatter: the parser's complaints are debug lines.
    m_context->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
}

PictureReading PictureReader::read(const uint8_t* annexB, std::size_t size) {
    PictureReading r;
    if (!m_parser || !m_context || !annexB || size == 0 || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return r;
    m_padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(m_padded.data(), annexB, size);
    std::memset(m_padded.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t* unit = nullptr;
    int unitSize = 0;
    av_parser_parse2(m_parser.get(), m_context.get(), &unit, &unitSize, m_padded.data(), static_cast<int>(size),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // The structure stays unknown unless a slice header was read through its order count.
    const int structure = m_parser->picture_structure;
    if (structure == AV_PICTURE_STRUCTURE_UNKNOWN) return r;
    r.read = true;
    r.order = m_parser->output_picture_number;
    r.field = structure != AV_PICTURE_STRUCTURE_FRAME;
    r.bottom = structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD;
    // The parser names the field order of a pair when a field follows one of the
    // other parity with the same frame number.
    r.pairsWithLast = r.field && (m_parser->field_order == AV_FIELD_TT || m_parser->field_order == AV_FIELD_BB);
    r.width = m_parser->width > 0 ? static_cast<uint32_t>(m_parser->width) : 0;
    r.height = m_parser->height > 0 ? static_cast<uint32_t>(m_parser->height) : 0;
    return r;
}
