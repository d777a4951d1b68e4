// Build tool (runs on the build machine): renders an SVG source at every size
// Windows asks of an application icon and writes them into one .ico file.
// Usage: make_ico <in.svg> <out.ico>
//
// Sizes below 256 are 32-bit DIBs (straight alpha, rows bottom-up, with the
// 1-bit mask older code paths draw with); 256 is a PNG, as Windows has read
// since Vista. Each size is drawn from the SVG, not scaled from a larger
// bitmap, so that small sizes stay sharp. The output is the same for the same
// input: nothing time- or machine-dependent is written.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace {

const int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

QImage render(QSvgRenderer& svg, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    svg.render(&p);
  }
  // Icons carry straight (not premultiplied) alpha.
  return img.convertToFormat(QImage::Format_ARGB32);
}

std::string png(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::string dib(const QImage& img) {
  const int w = img.width(), h = img.height();
  const int maskStride = ((w + 31) / 32) * 4;
  std::string out;
  // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
  put32(out, 40);
  put32(out, static_cast<uint32_t>(w));
  put32(out, static_cast<uint32_t>(2 * h));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, static_cast<uint32_t>(w * h * 4 + maskStride * h));
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      QRgb c = line[x];
      out.push_back(static_cast<char>(qBlue(c)));
      out.push_back(static_cast<char>(qGreen(c)));
      out.push_back(static_cast<char>(qRed(c)));
      out.push_back(static_cast<char>(qAlpha(c)));
    }
  }
  // The mask: a set bit is a transparent pixel.
  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    std::string row(static_cast<size_t>(maskStride), '\0');
    for (int x = 0; x < w; ++x) {
      if (qAlpha(line[x]) == 0) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
    out += row;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <in.svg> <out.ico>\n", argv[0]);
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "%s: not a readable SVG file\n", argv[1]);
    return 1;
  }
  std::vector<std::string> images;
  for (int size : kSizes) {
    QImage img = render(svg, size);
    images.push_back(size == 256 ? png(img) : dib(img));
    if (images.back().empty()) {
      std::fprintf(stderr, "cannot encode the %d px image\n", size);
      return 1;
    }
  }
  const size_t count = images.size();
  std::string out;
  put16(out, 0);
  put16(out, 1);  // an icon, not a cursor
  put16(out, static_cast<uint16_t>(count));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * count);
  for (size_t i = 0; i < count; ++i) {
    int size = kSizes[i];
    out.push_back(static_cast<char>(size == 256 ? 0 : size));  // 0 stands for 256
    out.push_back(static_cast<char>(size == 256 ? 0 : size));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) out += img;

  QFile f(QString::fromLocal8Bit(argv[2]));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      f.write(out.data(), static_cast<qint64>(out.size())) != static_cast<qint64>(out.size()) ||
      !f.flush()) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
