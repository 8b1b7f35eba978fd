#pragma once

namespace kavro {

// One action on a project's teleprompter, from the control pad, the Watch or
// a screen: pause, resume, restart, or scroll by a signed distance in points
// (positive moves further into the script).
struct KavroPrompterAction {
    enum class Kind { pause, resume, restart, scroll };

    Kind kind = Kind::pause;
    // The distance of a scroll; 0 for the other kinds.
    double points = 0;

    static constexpr KavroPrompterAction pause() { return { Kind::pause, 0 }; }
    static constexpr KavroPrompterAction resume() { return { Kind::resume, 0 }; }
    static constexpr KavroPrompterAction restart() { return { Kind::restart, 0 }; }
    static constexpr KavroPrompterAction scroll(double points) { return { Kind::scroll, points }; }

    bool operator==(const KavroPrompterAction&) const = default;
};

// The control pad's name for the same action.
using KavroPrompterControlAction = KavroPrompterAction;

} // namespace kavro
