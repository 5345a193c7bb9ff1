import SwiftUI

/// Design tokens: every spacing, corner radius and brand colour lives here.
enum Theme {
    enum Spacing {
        static let xSmall: CGFloat = 4
        static let small: CGFloat = 8
        static let medium: CGFloat = 16
        static let large: CGFloat = 24
        static let xLarge: CGFloat = 32
    }

    enum Radius {
        static let small: CGFloat = 8
        static let card: CGFloat = 16
        static let button: CGFloat = 14
    }

    enum Colors {
        static let accent = Color.accentColor
        static let cardBackground = Color(.secondarySystemBackground)
    }

    /// The smallest comfortable tap target.
    static let minTapTarget: CGFloat = 44
}
