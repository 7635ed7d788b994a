// Shows one view in a real window on the display in $DISPLAY, reads the window's pixels
// back from the screen, renders the same view offscreen, and writes both images:
//   view-window-probe SCREEN.png OFFSCREEN.png
// Exits 0 when both were written, 1 when the window was never drawn, 2 on bad usage.

#include <iostream>

#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/window.hpp"

using namespace platform::ui;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: view-window-probe SCREEN.png OFFSCREEN.png\n";
        return 2;
    }
    const Size size{160, 90};
    View view = ZStack({ColorFill(Color::rgb255(30, 32, 36)),
                        VStack({HStack({Fill(Shape::circle(), Color::rgb255(255, 69, 58)).frame(14, 14),
                                        Text("Recording 12:04").font(Font::system(13, FontWeight::semibold)).foregroundColor(Color::white(0.92))},
                                       VerticalAlignment::center, 6),
                                Text("quillbay.app").font(Font::system(11, FontWeight::medium, FontDesign::rounded))
                                    .foregroundColor(Color::rgb255(158, 184, 255))
                                    .padding(EdgeInsets{2, 8, 2, 8})
                                    .background(Fill(Shape::roundedRectangle(8), Color::rgb255(158, 184, 255).opacity(0.18))),
                                StrokeBorder(Shape::capsule(), Color::white(0.4), 1.5).frame(26, 16)},
                               HorizontalAlignment::center, 8)});
    Window window(view, size, "view window probe");
    window.show();
    if (!window.waitUntilDrawn(10000)) {
        std::cerr << "the window was never drawn\n";
        return 1;
    }
    // The display shows the frame once the server has taken it: read until two reads agree.
    Image shot = window.grabFromScreen();
    for (int attempt = 0; attempt < 100; ++attempt) {
        processEvents(30);
        Image again = window.grabFromScreen();
        bool same = again.words() == shot.words();
        shot = again;
        if (same) break;
    }
    shot.savePng(argv[1]);
    renderView(view, size, window.scale()).savePng(argv[2]);
    return 0;
}
