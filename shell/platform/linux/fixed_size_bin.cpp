/*
 * Defines a GTK container whose minimum and natural size are both the stored width and height,
 * whatever its child asks for. GTK reaches the measuring and allocating functions through the
 * class table filled in at class initialisation.
 */
#include "platform/linux/fixed_size_bin.h"

namespace dictella::linux_platform {
namespace {

// GObject casts between this struct and its base by address, so the parent must stay the first
// member.
struct FixedSizeBin {
    GtkBin parent;
    int width;
    int height;
};

struct FixedSizeBinClass {
    GtkBinClass parent_class;
};

G_DEFINE_TYPE(FixedSizeBin, fixed_size_bin, GTK_TYPE_BIN)

FixedSizeBin *self_of(GtkWidget *widget) {
    return G_TYPE_CHECK_INSTANCE_CAST(widget, fixed_size_bin_get_type(), FixedSizeBin);
}

// Tells GTK that neither dimension depends on the other; the two variants that take the other
// dimension ignore it.
GtkSizeRequestMode request_mode(GtkWidget *) {
    return GTK_SIZE_REQUEST_CONSTANT_SIZE;
}

void preferred_width(GtkWidget *widget, int *minimum, int *natural) {
    *minimum = *natural = self_of(widget)->width;
}

void preferred_height(GtkWidget *widget, int *minimum, int *natural) {
    *minimum = *natural = self_of(widget)->height;
}

void preferred_width_for_height(GtkWidget *widget, int, int *minimum, int *natural) {
    preferred_width(widget, minimum, natural);
}

void preferred_height_for_width(GtkWidget *widget, int, int *minimum, int *natural) {
    preferred_height(widget, minimum, natural);
}

void size_allocate(GtkWidget *widget, GtkAllocation *allocation) {
    // This override does not call the base class, so it has to record the allocation itself.
    gtk_widget_set_allocation(widget, allocation);
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(widget));
    if (!child || !gtk_widget_get_visible(child)) return;
    // GTK wants a child measured before it is allocated, whatever the measure says.
    int ignored = 0;
    gtk_widget_get_preferred_width(child, &ignored, nullptr);
    gtk_widget_get_preferred_height(child, &ignored, nullptr);
    // The rectangle passes on unshifted because this widget has no window of its own: both
    // allocations are relative to the same parent window.
    gtk_widget_size_allocate(child, allocation);
}

void fixed_size_bin_class_init(FixedSizeBinClass *klass) {
    GtkWidgetClass *widget = GTK_WIDGET_CLASS(klass);
    widget->get_request_mode = request_mode;
    widget->get_preferred_width = preferred_width;
    widget->get_preferred_height = preferred_height;
    widget->get_preferred_width_for_height = preferred_width_for_height;
    widget->get_preferred_height_for_width = preferred_height_for_width;
    widget->size_allocate = size_allocate;
}

void fixed_size_bin_init(FixedSizeBin *self) {
    gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
}

}  // namespace

GtkWidget *fixed_size_bin_new(int width, int height) {
    // New instances are zero-filled, so the size is 0 by 0 until the next two lines; set it before
    // GTK measures the widget.
    auto *bin = static_cast<FixedSizeBin *>(g_object_new(fixed_size_bin_get_type(), nullptr));
    bin->width = width;
    bin->height = height;
    return GTK_WIDGET(bin);
}

}  // namespace dictella::linux_platform
