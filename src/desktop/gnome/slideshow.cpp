// SPDX-License-Identifier: MIT
// GNOME's background slideshows: the XML a picture-uri may name (a start time, then pictures
// shown for a while each and transitions between them, round and round), read with GLib's
// GMarkup parser, and the picture that shows at a given moment.
#include <glib.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "desktop/gnome/gnome.h"

namespace desktop::gnome {

namespace {

struct Sized {
  int width = 0, height = 0; // 0 x 0: no size given
  std::string file;
};

// A <static> picture or a <transition> from one to another.
struct Slide {
  bool transition = false;
  double duration = 0;      // seconds
  std::vector<Sized> files; // a static one's sizes, or a transition's <from>
};

struct Show {
  struct tm start = {};
  bool has_start = false;
  std::vector<Slide> slides;
  // Where the parser is.
  std::vector<std::string> path; // the open elements' names
  Sized size;                    // the <size> element being read
  std::string text;
};

bool in(const Show &show, const char *parent) {
  return show.path.size() >= 2 && show.path[show.path.size() - 2] == parent;
}

void start_element(GMarkupParseContext *, const char *name, const char **attributes,
                   const char **values, void *data, GError **) {
  Show &show = *static_cast<Show *>(data);
  show.path.push_back(name);
  show.text.clear();
  if (strcmp(name, "static") == 0 || strcmp(name, "transition") == 0) {
    show.slides.push_back({strcmp(name, "transition") == 0, 0, {}});
  } else if (strcmp(name, "size") == 0) {
    show.size = {};
    for (int i = 0; attributes[i] != nullptr; ++i) {
      if (strcmp(attributes[i], "width") == 0) {
        show.size.width = atoi(values[i]);
      } else if (strcmp(attributes[i], "height") == 0) {
        show.size.height = atoi(values[i]);
      }
    }
  }
}

void end_element(GMarkupParseContext *, const char *name, void *data, GError **) {
  Show &show = *static_cast<Show *>(data);
  std::string text = show.text;
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  Slide *slide = show.slides.empty() ? nullptr : &show.slides.back();
  const bool in_slide = in(show, "static") || in(show, "transition");
  if (in(show, "starttime")) {
    int value = atoi(text.c_str());
    struct tm &t = show.start;
    show.has_start = true;
    if (strcmp(name, "year") == 0) {
      t.tm_year = value - 1900;
    } else if (strcmp(name, "month") == 0) {
      t.tm_mon = value - 1;
    } else if (strcmp(name, "day") == 0) {
      t.tm_mday = value;
    } else if (strcmp(name, "hour") == 0) {
      t.tm_hour = value;
    } else if (strcmp(name, "minute") == 0) {
      t.tm_min = value;
    } else if (strcmp(name, "second") == 0) {
      t.tm_sec = value;
    }
  } else if (slide != nullptr && in_slide && strcmp(name, "duration") == 0) {
    slide->duration = g_ascii_strtod(text.c_str(), nullptr);
  } else if (slide != nullptr && strcmp(name, "size") == 0 && in(show, "file")) {
    show.size.file = text;
    slide->files.push_back(show.size);
  } else if (slide != nullptr && in_slide &&
             (strcmp(name, "file") == 0 || strcmp(name, "from") == 0) && !text.empty()) {
    slide->files.push_back({0, 0, text});
  }
  show.path.pop_back();
  show.text.clear();
}

void text_seen(GMarkupParseContext *, const char *text, gsize length, void *data, GError **) {
  static_cast<Show *>(data)->text.append(text, length);
}

// Of the sizes, the one that covers the screen with the fewest pixels, else the largest; a
// file without a size stands for any.
std::string best_size(const std::vector<Sized> &files, int width, int height) {
  const Sized *best = nullptr;
  auto covers = [&](const Sized &s) { return s.width >= width && s.height >= height; };
  auto area = [](const Sized &s) { return (long long)s.width * s.height; };
  for (const Sized &s : files) {
    if (s.width == 0 && s.height == 0) {
      return s.file;
    }
    if (best == nullptr || (covers(s) && (!covers(*best) || area(s) < area(*best))) ||
        (!covers(s) && !covers(*best) && area(s) > area(*best))) {
      best = &s;
    }
  }
  return best != nullptr ? best->file : std::string();
}

// Relative names are taken from the slideshow's folder.
std::string beside(const std::string &xml, const std::string &file) {
  if (file.empty() || file[0] == '/') {
    return file;
  }
  size_t slash = xml.rfind('/');
  return slash == std::string::npos ? file : xml.substr(0, slash + 1) + file;
}

} // namespace

bool slideshow_picture(const std::string &file, time_t now, int width, int height,
                       std::string &picture, time_t &until, std::string &error) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *failure = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &failure)) {
    error = failure->message;
    g_error_free(failure);
    return false;
  }
  Show show;
  GMarkupParser parser = {start_element, end_element, text_seen, nullptr, nullptr};
  GMarkupParseContext *context =
      g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &show, nullptr);
  bool parsed = g_markup_parse_context_parse(context, contents, gssize(length), &failure) &&
                g_markup_parse_context_end_parse(context, &failure);
  g_markup_parse_context_free(context);
  g_free(contents);
  if (!parsed) {
    error = failure->message;
    g_error_free(failure);
    return false;
  }
  // Slides without a picture or a length play no part in the round.
  double total = 0;
  const Slide *first_static = nullptr;
  for (const Slide &slide : show.slides) {
    if (!slide.files.empty() && slide.duration > 0) {
      total += slide.duration;
    }
    if (first_static == nullptr && !slide.transition && !slide.files.empty()) {
      first_static = &slide;
    }
  }
  until = 0;
  const Slide *current = first_static;
  if (show.has_start && total > 0) {
    struct tm start = show.start;
    start.tm_isdst = -1; // the start is local time
    time_t begins = mktime(&start);
    if (begins != time_t(-1) && now < begins) {
      until = begins; // the first picture until the round begins
    } else if (begins != time_t(-1)) {
      double into = std::fmod(double(now - begins), total);
      for (const Slide &slide : show.slides) {
        if (slide.files.empty() || slide.duration <= 0) {
          continue;
        }
        if (into < slide.duration) {
          current = &slide;
          until = now + time_t(std::ceil(slide.duration - into));
          break;
        }
        into -= slide.duration;
      }
    }
  }
  if (current == nullptr) {
    error = "it names no picture";
    return false;
  }
  picture = beside(file, best_size(current->files, width, height));
  return true;
}

} // namespace desktop::gnome
