import SwiftUI

struct ContentView: View {
    @State private var greetings = 0

    var body: some View {
        NavigationStack {
            ScrollView {
                VStack(spacing: Theme.Spacing.large) {
                    Image(systemName: "sparkles")
                        .font(.system(size: 56))
                        .foregroundStyle(.tint)
                        .symbolEffect(.bounce, value: greetings)
                        .accessibilityHidden(true)

                    CardView {
                        VStack(alignment: .leading, spacing: Theme.Spacing.small) {
                            Text("Your app starts here")
                                .font(.headline)
                            Text("Describe what it should do, and this screen becomes the first page of it.")
                                .font(.body)
                                .foregroundStyle(.secondary)
                        }
                    }

                    PrimaryButton(title: "Say hello", systemImage: "hand.wave") {
                        greetings += 1
                    }
                    .sensoryFeedback(.success, trigger: greetings)

                    if greetings > 0 {
                        Text(greetings == 1 ? "Hello!" : "Hello again (\(greetings))")
                            .font(.title3)
                            .contentTransition(.numericText())
                    }
                }
                .padding(Theme.Spacing.medium)
                .animation(.snappy, value: greetings)
            }
            .navigationTitle("Hello")
        }
    }
}

#Preview {
    ContentView()
}
