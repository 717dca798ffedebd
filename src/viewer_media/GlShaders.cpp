#include "viewer_media/GlShaders.h"

#include <string>
#include <vector>

#include "base/Log.h"
#include "viewer_media/GlCommon.h"

namespace brelin::gl {
namespace {

// The picture shaders: one text, each entry point selected by a definition of its name.
constexpr const char* kPictureSource = R"(
#if defined(VSMain)
// A full-screen triangle from the vertex index alone: no vertex buffer.
out vec2 tc;
void main() {
    tc = vec2(gl_VertexID == 1 ? 2.0 : 0.0, gl_VertexID == 2 ? 2.0 : 0.0);
    gl_Position = vec4(tc * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
#else
in vec2 tc;
out vec4 fragment;
#define color fragment.OUTPUT_ORDER
uniform sampler2D canvas;
uniform sampler2D videoLuma;
uniform sampler2D videoChroma;
uniform sampler2D ownerMask;
uniform vec4 desk;  // desktop width, desktop height, columns - 1, rows - 1

// BT.709 limited range; the planes sample as 0..1 from 8-bit values.
vec4 Nv12ToRgb(float Y, vec2 UV) {
    float y = clamp((Y - 16.0 / 255.0) * (255.0 / 219.0), 0.0, 1.0);
    float u = (UV.x - 128.0 / 255.0) * (255.0 / 224.0);
    float v = (UV.y - 128.0 / 255.0) * (255.0 / 224.0);
    vec3 rgb = vec3(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u);
    return vec4(clamp(rgb, 0.0, 1.0), 1.0);
}

#if defined(PSMain)
void main() { color = Nv12ToRgb(texture(videoLuma, tc).r, texture(videoChroma, tc).rg); }
#elif defined(PSDesktop)
void main() { color = texture(canvas, tc); }
#elif defined(PSComposite)
void main() {
    ivec2 cell = clamp(ivec2(tc * desk.xy) / 64, ivec2(0), ivec2(desk.zw));
    if (texelFetch(ownerMask, cell, 0).r > 0.0)
        color = texture(canvas, tc);
    else
        color = Nv12ToRgb(texture(videoLuma, tc).r, texture(videoChroma, tc).rg);
}
#endif
#endif
)";

// The quad shaders: the pointer, and the letterboxed desktop (OpenGL 3.3 viewports have whole-pixel
// origins, so the letterbox rectangle, whose edges may fall between pixels, is drawn as this quad).
constexpr const char* kCursorSource = R"(
#if defined(CursorVS)
uniform vec4 rect;  // left, top, right, bottom in normalised device coordinates
out vec2 tc;
void main() {
    bool right = gl_VertexID == 1 || gl_VertexID == 3;
    bool top = gl_VertexID == 0 || gl_VertexID == 1;
    gl_Position = vec4(right ? rect.z : rect.x, top ? rect.y : rect.w, 0.0, 1.0);
    tc = vec2(right ? 1.0 : 0.0, top ? 0.0 : 1.0);
}
#elif defined(CursorPS)
in vec2 tc;
out vec4 fragment;
#define color fragment.OUTPUT_ORDER
uniform sampler2D shape;
void main() { color = texture(shape, tc); }
#endif
)";

GLuint Compile(GLenum type, const char* source, const char* entry, const char* logPrefix, bool swapRedBlue) {
    const std::string header = std::string("#version 330 core\n#define ") + entry + " 1\n#define OUTPUT_ORDER " +
                               (swapRedBlue ? "bgra" : "rgba") + "\n";
    const char* parts[] = {header.c_str(), source};
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 2, parts, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> text(static_cast<size_t>(length > 0 ? length : 1), '\0');
    glGetShaderInfoLog(shader, static_cast<GLsizei>(text.size()), nullptr, text.data());
    Log(Error, kLogTag, std::string(logPrefix) + text.data());
    glDeleteShader(shader);
    return 0;
}

bool Link(Program& program, GLuint vs, GLuint fs, bool videoOnFirstUnits = false) {
    program.id = glCreateProgram();
    glAttachShader(program.id, vs);
    glAttachShader(program.id, fs);
    glLinkProgram(program.id);
    glDetachShader(program.id, vs);
    glDetachShader(program.id, fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(program.id, GL_LINK_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        glGetProgramiv(program.id, GL_INFO_LOG_LENGTH, &length);
        std::vector<char> text(static_cast<size_t>(length > 0 ? length : 1), '\0');
        glGetProgramInfoLog(program.id, static_cast<GLsizei>(text.size()), nullptr, text.data());
        Log(Error, kLogTag, std::string("Shader link error: ") + text.data());
        glDeleteProgram(program.id);
        program.id = 0;
        return false;
    }
    program.rect = glGetUniformLocation(program.id, "rect");
    program.desk = glGetUniformLocation(program.id, "desk");
    glUseProgram(program.id);
    const struct {
        const char* name;
        int unit;
    } samplers[] = {{"canvas", kUnitCanvas},
                    {"videoLuma", videoOnFirstUnits ? kUnitMainLuma : kUnitVideoLuma},
                    {"videoChroma", videoOnFirstUnits ? kUnitMainChroma : kUnitVideoChroma},
                    {"ownerMask", kUnitMask},
                    {"shape", kUnitShape}};
    for (const auto& s : samplers) {
        const GLint location = glGetUniformLocation(program.id, s.name);
        if (location >= 0) glUniform1i(location, s.unit);
    }
    glUseProgram(0);
    return true;
}

}  // namespace

bool Shaders::Create(bool swapRedBlue) {
    struct Stage {
        GLenum type;
        const char* source;
        const char* entry;
        const char* prefix;
        GLuint shader = 0;
    };
    Stage stages[] = {
        {GL_VERTEX_SHADER, kPictureSource, "VSMain", "VS compile error: "},
        {GL_FRAGMENT_SHADER, kPictureSource, "PSMain", "PS compile error: "},
        {GL_FRAGMENT_SHADER, kPictureSource, "PSDesktop", "PSDesktop compile error: "},
        {GL_FRAGMENT_SHADER, kPictureSource, "PSComposite", "PSComposite compile error: "},
        {GL_VERTEX_SHADER, kCursorSource, "CursorVS", "CursorVS compile error: "},
        {GL_FRAGMENT_SHADER, kCursorSource, "CursorPS", "CursorPS compile error: "},
    };
    bool ok = true;
    for (Stage& s : stages) {
        s.shader = Compile(s.type, s.source, s.entry, s.prefix, swapRedBlue);
        if (!s.shader) {
            ok = false;
            break;
        }
    }
    if (ok) {
        ok = Link(video, stages[0].shader, stages[1].shader, true) &&
             Link(desktop, stages[4].shader, stages[2].shader) && Link(composite, stages[4].shader, stages[3].shader) &&
             Link(cursor, stages[4].shader, stages[5].shader);
    }
    for (Stage& s : stages)
        if (s.shader) glDeleteShader(s.shader);
    if (!ok) Destroy();
    return ok;
}

void Shaders::Destroy() {
    for (Program* p : {&video, &desktop, &composite, &cursor}) {
        if (p->id) glDeleteProgram(p->id);
        *p = Program{};
    }
}

}  // namespace brelin::gl
