// The open nodes of a tree walk, which notices a node that is already on the path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace tanvo::runtime::xml {

// Past this many levels the path is kept in a set too, so that a tree edited into containing
// itself ends the walk; a shallow walk pays a short scan and no allocation of its own.
class WalkPath {
public:
    static constexpr size_t SET_DEPTH = 64;

    bool enter(void const* identity)
    {
        if (m_set.empty() && m_path.size() < SET_DEPTH) {
            if (std::ranges::find(m_path, identity) != m_path.end())
                return false;
        } else {
            if (m_set.empty())
                m_set.insert(m_path.begin(), m_path.end());
            if (!m_set.insert(identity).second)
                return false;
        }
        m_path.push_back(identity);
        return true;
    }

    void leave()
    {
        if (!m_set.empty()) {
            m_set.erase(m_path.back());
            // Well below the limit again; the gap keeps a walk along the limit from rebuilding it.
            if (m_path.size() <= SET_DEPTH / 2)
                m_set.clear();
        }
        m_path.pop_back();
    }

private:
    std::vector<void const*> m_path;
    std::unordered_set<void const*> m_set;
};

}
