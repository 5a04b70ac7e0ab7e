#pragma once
// One texture holding a packed YUYV 4:2:2 picture (Y0 Cb Y1 Cr, BT.601 limited
// range), converted to RGB by the graphics side, never on the CPU. Where the
// driver offers GL_MESA_ycbcr_texture the picture is uploaded as a YCbCr
// texture and the driver converts; otherwise it goes up as width/2 RGBA texels
// and a fragment shader converts and filters.
//
// All calls on the thread of, and with, a current OpenGL context (desktop GL 2.0
// or later, or OpenGL ES 2.0). The context's pixel-store state is left as found.
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <memory>

namespace host {

class YuyvTexture {
public:
    enum class Path { None, YcbcrExtension, Shader };

    YuyvTexture();
    ~YuyvTexture();

    // Makes the texture and the program; false when GL lacks what is needed.
    bool create();
    // Frees GL objects (context current).
    void destroy();

    // Redefines the whole texture from one picture: height rows of 2 x width
    // bytes. Pictures must have an even width (a last odd column is dropped).
    // A zero size leaves an empty texture.
    void upload(const unsigned char* yuyv, int width, int height);

    // Draws the picture stretched over the current viewport, its first row at the top.
    // Nothing while the texture is empty.
    void draw();

    Path path() const { return _path; }
    int width() const { return _width; }
    int height() const { return _height; }

private:
    QOpenGLFunctions _gl;
    Path _path = Path::None;
    GLuint _texture = 0;
    std::unique_ptr<QOpenGLShaderProgram> _program;
    QOpenGLBuffer _quad{QOpenGLBuffer::VertexBuffer};
    int _width = 0;
    int _height = 0;
};

}  // namespace host
