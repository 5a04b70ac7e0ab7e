#include "YuyvTexture.h"

#include <QOpenGLContext>
#include <QVector2D>
#include <cstring>
#include <vector>

#ifndef GL_YCBCR_MESA
#define GL_YCBCR_MESA 0x8757
#endif
#ifndef GL_UNSIGNED_SHORT_8_8_REV_MESA
#define GL_UNSIGNED_SHORT_8_8_REV_MESA 0x85BB
#endif

namespace host {
namespace {

const char* const kVertexShader = R"(
attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
void main() {
    v_texCoord = a_texCoord;
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)";

// The driver has already converted the YCbCr texels.
const char* const kConvertedShader = R"(
uniform sampler2D u_texture;
varying vec2 v_texCoord;
void main() {
    gl_FragColor = vec4(texture2D(u_texture, v_texCoord).rgb, 1.0);
}
)";

// Texels are (Y0, Cb, Y1, Cr) of a pixel pair, fetched without filtering; the
// shader picks the pixel's luma, filters bilinearly in YCbCr and converts with
// BT.601 limited range.
const char* const kYuyvShader = R"(
uniform sampler2D u_texture;
uniform vec2 u_size;
varying vec2 v_texCoord;
vec3 pixel(vec2 p) {
    vec4 t = texture2D(u_texture, vec2((floor(p.x * 0.5) + 0.5) / (u_size.x * 0.5), (p.y + 0.5) / u_size.y));
    return vec3(mod(p.x, 2.0) < 0.5 ? t.r : t.b, t.g, t.a);
}
void main() {
    vec2 pos = v_texCoord * u_size - 0.5;
    vec2 base = floor(pos);
    vec2 f = pos - base;
    vec2 lo = clamp(base, vec2(0.0), u_size - 1.0);
    vec2 hi = clamp(base + 1.0, vec2(0.0), u_size - 1.0);
    vec3 c = mix(mix(pixel(lo), pixel(vec2(hi.x, lo.y)), f.x),
                 mix(pixel(vec2(lo.x, hi.y)), pixel(hi), f.x), f.y);
    float y = 1.164384 * (c.x - 16.0 / 255.0);
    float cb = c.y - 128.0 / 255.0;
    float cr = c.z - 128.0 / 255.0;
    vec3 rgb = vec3(y + 1.596027 * cr, y - 0.391762 * cb - 0.812968 * cr, y + 2.017232 * cb);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Rows of pictures are packed, so uploads read with an alignment of 1. The old
// value comes back afterwards: other code drawing in the same context (Qt's
// paint engine among it) uploads images whose rows are padded to 4 bytes and
// relies on the default; left at 1, its uploads come out sheared.
class UnpackAlignment {
public:
    explicit UnpackAlignment(QOpenGLFunctions& gl) : _gl(gl) {
        _gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &_old);
        _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
    ~UnpackAlignment() { _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, _old); }
    UnpackAlignment(const UnpackAlignment&) = delete;
    UnpackAlignment& operator=(const UnpackAlignment&) = delete;

private:
    QOpenGLFunctions& _gl;
    GLint _old = 4;
};

// Quad over the viewport as a strip: x, y, s, t; texture row 0 at the top.
const GLfloat kQuad[] = {
    -1, -1, 0, 1,  //
    1,  -1, 1, 1,  //
    -1, 1,  0, 0,  //
    1,  1,  1, 0,
};

}  // namespace

YuyvTexture::YuyvTexture() = default;
YuyvTexture::~YuyvTexture() = default;

bool YuyvTexture::create() {
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx) return false;
    _gl.initializeOpenGLFunctions();
    const UnpackAlignment packed(_gl);
    _gl.glGenTextures(1, &_texture);
    _gl.glBindTexture(GL_TEXTURE_2D, _texture);

    bool ycbcr = !ctx->isOpenGLES() && ctx->hasExtension("GL_MESA_ycbcr_texture");
    if (ycbcr) {
        // Some drivers list the extension but refuse the format: try one pixel pair.
        while (_gl.glGetError() != GL_NO_ERROR) {
        }
        const unsigned char pair[4] = {16, 128, 16, 128};
        _gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_YCBCR_MESA, 2, 1, 0, GL_YCBCR_MESA, GL_UNSIGNED_SHORT_8_8_REV_MESA,
                         pair);
        ycbcr = _gl.glGetError() == GL_NO_ERROR;
    }
    const GLint filter = ycbcr ? GL_LINEAR : GL_NEAREST;
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    _gl.glTexImage2D(GL_TEXTURE_2D, 0, ycbcr ? GL_YCBCR_MESA : GL_RGBA, 0, 0, 0, ycbcr ? GL_YCBCR_MESA : GL_RGBA,
                     ycbcr ? GL_UNSIGNED_SHORT_8_8_REV_MESA : GL_UNSIGNED_BYTE, nullptr);
    _width = _height = 0;

    const QByteArray precision = ctx->isOpenGLES() ? "precision highp float;\n" : "";
    _program = std::make_unique<QOpenGLShaderProgram>();
    _program->bindAttributeLocation("a_position", 0);
    _program->bindAttributeLocation("a_texCoord", 1);
    const bool built =
        _program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) &&
        _program->addShaderFromSourceCode(QOpenGLShader::Fragment,
                                          precision + (ycbcr ? kConvertedShader : kYuyvShader)) &&
        _program->link();
    if (!built || !_quad.create()) {
        destroy();
        return false;
    }
    _quad.bind();
    _quad.allocate(kQuad, sizeof kQuad);
    _quad.release();
    _path = ycbcr ? Path::YcbcrExtension : Path::Shader;
    return true;
}

void YuyvTexture::destroy() {
    if (_texture) _gl.glDeleteTextures(1, &_texture);
    _texture = 0;
    _program.reset();
    if (_quad.isCreated()) _quad.destroy();
    _path = Path::None;
    _width = _height = 0;
}

void YuyvTexture::upload(const unsigned char* yuyv, int width, int height) {
    if (_path == Path::None) return;
    if (!yuyv || width < 2 || height < 1) width = height = 0;
    // Pixel pairs only: an odd last column is dropped.
    std::vector<unsigned char> even;
    if (width % 2) {
        const int w = width - 1;
        even.resize(std::size_t(w) * 2 * height);
        for (int y = 0; y < height; ++y)
            std::memcpy(even.data() + std::size_t(y) * w * 2, yuyv + std::size_t(y) * width * 2, std::size_t(w) * 2);
        yuyv = even.data();
        width = w;
    }
    const UnpackAlignment packed(_gl);
    _gl.glBindTexture(GL_TEXTURE_2D, _texture);
    if (_path == Path::YcbcrExtension)
        _gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_YCBCR_MESA, width, height, 0, GL_YCBCR_MESA,
                         GL_UNSIGNED_SHORT_8_8_REV_MESA, width ? yuyv : nullptr);
    else
        _gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width / 2, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         width ? yuyv : nullptr);
    _width = width;
    _height = height;
}

void YuyvTexture::draw() {
    if (_path == Path::None || _width == 0 || _height == 0) return;
    _program->bind();
    _program->setUniformValue("u_texture", 0);
    if (_path == Path::Shader) _program->setUniformValue("u_size", QVector2D(float(_width), float(_height)));
    _gl.glActiveTexture(GL_TEXTURE0);
    _gl.glBindTexture(GL_TEXTURE_2D, _texture);
    _quad.bind();
    _program->enableAttributeArray(0);
    _program->enableAttributeArray(1);
    _program->setAttributeBuffer(0, GL_FLOAT, 0, 2, 4 * sizeof(GLfloat));
    _program->setAttributeBuffer(1, GL_FLOAT, 2 * sizeof(GLfloat), 2, 4 * sizeof(GLfloat));
    _gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    _program->disableAttributeArray(0);
    _program->disableAttributeArray(1);
    _quad.release();
    _program->release();
}

}  // namespace host
