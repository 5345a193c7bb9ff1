import SwiftUI

/// The one prominent call to action of a screen.
struct PrimaryButton: View {
    let title: String
    var systemImage: String? = nil
    let action: () -> Void

    var body: some View {
        Button(action: action) {
            Group {
                if let systemImage {
                    Label(title, systemImage: systemImage)
                } else {
                    Text(title)
                }
            }
            .font(.headline)
            .frame(maxWidth: .infinity, minHeight: Theme.minTapTarget)
        }
        .buttonStyle(.borderedProminent)
        .buttonBorderShape(.roundedRectangle(radius: Theme.Radius.button))
    }
}

#Preview {
    VStack(spacing: Theme.Spacing.medium) {
        PrimaryButton(title: "Continue") {}
        PrimaryButton(title: "Add photo", systemImage: "camera") {}
    }
    .padding()
}
