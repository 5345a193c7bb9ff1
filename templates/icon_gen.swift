// Draws a placeholder app icon: a diagonal two-colour gradient chosen from the
// app's name, with the name's first letter or digit in white on top.
//
//   swift icon_gen.swift "<app name>" <output.png>
//
// Writes a 1024x1024 PNG without an alpha channel (App Store icons must be
// opaque) and exits 0; any failure exits non-zero with a note on stderr.

import CoreGraphics
import CoreText
import Foundation
import ImageIO

func die(_ message: String, _ status: Int32 = 1) -> Never {
    FileHandle.standardError.write(Data((message + "\n").utf8))
    exit(status)
}

let arguments = CommandLine.arguments
guard arguments.count >= 3 else {
    die("usage: icon_gen.swift <app name> <output.png>", 2)
}
let name = arguments[1]
let output = URL(fileURLWithPath: arguments[2])
let side = 1024

// The same name always gets the same colours (FNV-1a over its UTF-8 bytes).
var hash: UInt32 = 2_166_136_261
for byte in name.utf8 {
    hash = (hash ^ UInt32(byte)) &* 16_777_619
}
let palettes: [((CGFloat, CGFloat, CGFloat), (CGFloat, CGFloat, CGFloat))] = [
    ((79, 70, 229), (147, 51, 234)),
    ((14, 165, 233), (37, 99, 235)),
    ((16, 185, 129), (5, 150, 105)),
    ((245, 158, 11), (234, 88, 12)),
    ((236, 72, 153), (190, 24, 93)),
    ((100, 116, 139), (51, 65, 85)),
]
let (top, bottom) = palettes[Int(hash % UInt32(palettes.count))]

guard let space = CGColorSpace(name: CGColorSpace.sRGB) else { die("no sRGB colour space") }
func color(_ c: (CGFloat, CGFloat, CGFloat)) -> CGColor {
    CGColor(colorSpace: space, components: [c.0 / 255, c.1 / 255, c.2 / 255, 1])!
}

guard let context = CGContext(
    data: nil, width: side, height: side, bitsPerComponent: 8, bytesPerRow: 0,
    space: space, bitmapInfo: CGImageAlphaInfo.noneSkipLast.rawValue)
else { die("cannot create the drawing context") }

guard let gradient = CGGradient(
    colorsSpace: space, colors: [color(top), color(bottom)] as CFArray, locations: [0, 1])
else { die("cannot create the gradient") }
let extent = CGFloat(side)
context.drawLinearGradient(
    gradient, start: CGPoint(x: 0, y: extent), end: CGPoint(x: extent, y: 0), options: [])

// A soft highlight in the upper left keeps the flat gradient from looking dull.
context.setFillColor(CGColor(colorSpace: space, components: [1, 1, 1, 0.08])!)
context.fillEllipse(in: CGRect(x: -extent * 0.25, y: extent * 0.45, width: extent * 0.9, height: extent * 0.9))

let initial = name.first(where: { $0.isLetter || $0.isNumber }).map { String($0).uppercased() } ?? "•"
let base = CTFontCreateUIFontForLanguage(.system, 560, nil) ?? CTFontCreateWithName("Helvetica" as CFString, 560, nil)
let font = CTFontCreateCopyWithSymbolicTraits(base, 560, nil, .traitBold, .traitBold) ?? base
let white = CGColor(colorSpace: space, components: [1, 1, 1, 1])!
let text = NSAttributedString(
    string: initial,
    attributes: [
        NSAttributedString.Key(kCTFontAttributeName as String): font,
        NSAttributedString.Key(kCTForegroundColorAttributeName as String): white,
    ])
let line = CTLineCreateWithAttributedString(text)
let bounds = CTLineGetImageBounds(line, context)
context.textPosition = CGPoint(
    x: (extent - bounds.width) / 2 - bounds.minX,
    y: (extent - bounds.height) / 2 - bounds.minY)
CTLineDraw(line, context)

guard let image = context.makeImage() else { die("cannot render the icon") }
guard let destination = CGImageDestinationCreateWithURL(output as CFURL, "public.png" as CFString, 1, nil)
else { die("cannot write \(output.path)") }
CGImageDestinationAddImage(destination, image, nil)
guard CGImageDestinationFinalize(destination) else { die("cannot write \(output.path)") }
