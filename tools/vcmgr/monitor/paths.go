package monitor

import (
	"errors"
	"fmt"
	"reflect"
	"regexp"
	"strconv"
	"strings"
	"sync"

	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// Property changes name a property by its path, which may go into nested data objects and into
// array elements: "config.hardware.numCPU", "config.hardware.device[4000].backing" (the element
// whose key is 4000), config.extraConfig["guestinfo.x"] (the option of that key),
// "guest.net[0].ipAddress" (the first element of an array whose elements have no key). A change
// assigns, adds or removes the value at its path. applyChange applies one to a managed object as
// the library's types hold it.

// pathSeg is one step of a property path: a property name, or an array element by key or index.
type pathSeg struct {
	name  string // property name; empty for an element
	key   string // element key or index
	index bool
}

func (s pathSeg) String() string {
	if s.index {
		return "[" + s.key + "]"
	}
	return s.name
}

// parsePath splits a property path into its steps.
func parsePath(path string) ([]pathSeg, error) {
	var segs []pathSeg
	for i := 0; i < len(path); {
		switch c := path[i]; {
		case c == '.':
			i++
		case c == '[':
			j := i + 1
			var key string
			if j < len(path) && path[j] == '"' {
				// A quoted key ends at the first unescaped quote.
				k := j + 1
				for k < len(path) && path[k] != '"' {
					if path[k] == '\\' {
						k++
					}
					k++
				}
				if k >= len(path) {
					return nil, fmt.Errorf("unterminated key in %q", path)
				}
				unq, err := strconv.Unquote(path[j : k+1])
				if err != nil {
					unq = path[j+1 : k]
				}
				key, j = unq, k+1
			} else {
				k := strings.IndexByte(path[j:], ']')
				if k < 0 {
					return nil, fmt.Errorf("unterminated index in %q", path)
				}
				key, j = path[j:j+k], j+k
			}
			if j >= len(path) || path[j] != ']' {
				return nil, fmt.Errorf("malformed index in %q", path)
			}
			segs = append(segs, pathSeg{key: key, index: true})
			i = j + 1
		default:
			j := i
			for j < len(path) && path[j] != '.' && path[j] != '[' {
				j++
			}
			segs = append(segs, pathSeg{name: path[i:j]})
			i = j
		}
	}
	if len(segs) == 0 || segs[0].index {
		return nil, fmt.Errorf("malformed property path %q", path)
	}
	return segs, nil
}

// errNoPath reports a path that leads nowhere in the object as the monitor holds it (an element
// it does not know, a property of another type): the object must be read again.
var errNoPath = errors.New("path not in the object")

// applyChange applies one property change to obj, a pointer to a managed object.
func applyChange(obj mo.Reference, pc types.PropertyChange) (err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("change of %s: %v", pc.Name, r)
		}
	}()
	segs, err := parsePath(pc.Name)
	if err != nil {
		return err
	}
	remove := pc.Op == types.PropertyChangeOpRemove || pc.Op == types.PropertyChangeOpIndirectRemove
	if err := walk(reflect.ValueOf(obj), segs, remove, pc.Val); err != nil {
		return fmt.Errorf("change of %s: %w", pc.Name, err)
	}
	return nil
}

// walk applies the change at segs under v; v is a settable value or a pointer.
func walk(v reflect.Value, segs []pathSeg, remove bool, val interface{}) error {
	for {
		switch v.Kind() {
		case reflect.Ptr:
			if v.IsNil() {
				if remove {
					return nil
				}
				v.Set(reflect.New(v.Type().Elem()))
			}
			v = v.Elem()
			continue
		case reflect.Interface:
			if v.IsNil() {
				if remove {
					return nil
				}
				return fmt.Errorf("%w: no value at %s", errNoPath, segs[0])
			}
			inner := v.Elem()
			if inner.Kind() == reflect.Ptr {
				v = inner
				continue
			}
			// A value held by an interface cannot be changed in place: a copy is, then put back.
			cp := reflect.New(inner.Type())
			cp.Elem().Set(inner)
			err := walk(cp.Elem(), segs, remove, val)
			v.Set(cp.Elem())
			return err
		}
		break
	}
	seg, last := segs[0], len(segs) == 1
	if !seg.index {
		if v.Kind() != reflect.Struct {
			return fmt.Errorf("%w: %s of a %s", errNoPath, seg, v.Type())
		}
		f, ok := fieldByName(v, seg.name)
		if !ok {
			return fmt.Errorf("%w: %s of %s", errNoPath, seg, v.Type())
		}
		if !last {
			return walk(f, segs[1:], remove, val)
		}
		if remove || val == nil {
			f.Set(reflect.Zero(f.Type()))
			return nil
		}
		nv, err := convert(reflect.ValueOf(val), f.Type())
		if err != nil {
			return err
		}
		f.Set(nv)
		return nil
	}
	if v.Kind() != reflect.Slice {
		return fmt.Errorf("%w: %s of a %s", errNoPath, seg, v.Type())
	}
	i, err := element(v, seg.key)
	if err != nil {
		return err
	}
	if !last {
		if i < 0 {
			return fmt.Errorf("%w: no element %s", errNoPath, seg)
		}
		return walk(v.Index(i), segs[1:], remove, val)
	}
	if remove {
		if i >= 0 {
			out := reflect.MakeSlice(v.Type(), 0, v.Len()-1)
			out = reflect.AppendSlice(out, v.Slice(0, i))
			v.Set(reflect.AppendSlice(out, v.Slice(i+1, v.Len())))
		}
		return nil
	}
	nv, err := convert(reflect.ValueOf(val), v.Type().Elem())
	if err != nil {
		return err
	}
	if i >= 0 {
		v.Index(i).Set(nv)
	} else {
		v.Set(reflect.Append(v, nv))
	}
	return nil
}

// fieldByName finds the field of struct v that the property name names (the managed object's
// "mo" tag or the data object's XML name). As with Go's own promotion, a field of the struct
// itself hides one of the same name in an embedded struct (a network's name hides the entity's).
// Where the field is reached through embedded structs held by value, its position is found once
// per type and name (an initial state applies the same few names to tens of thousands of objects).
func fieldByName(v reflect.Value, name string) (reflect.Value, bool) {
	key := fieldKey{v.Type(), name}
	if idx, ok := fieldIndexes.Load(key); ok {
		if idx == nil {
			return reflect.Value{}, false
		}
		return v.FieldByIndex(idx.([]int)), true
	}
	if idx, ok, byValue := fieldIndex(v.Type(), name); byValue {
		if !ok {
			fieldIndexes.Store(key, nil)
			return reflect.Value{}, false
		}
		fieldIndexes.Store(key, idx)
		return v.FieldByIndex(idx), true
	}
	return searchField(v, name)
}

type fieldKey struct {
	t    reflect.Type
	name string
}

// fieldIndexes caches fieldIndex's answers by fieldKey: the field's index path, or nil for none.
var fieldIndexes sync.Map

// fieldIndex finds the field of struct type t that name names, as searchField does; byValue is
// false when the search would pass an embedded pointer, whose field cannot be known from the type.
func fieldIndex(t reflect.Type, name string) (idx []int, ok, byValue bool) {
	for i := 0; i < t.NumField(); i++ {
		f := t.Field(i)
		if !f.Anonymous && tagName(f) == name {
			return []int{i}, true, true
		}
	}
	for i := 0; i < t.NumField(); i++ {
		f := t.Field(i)
		if !f.Anonymous {
			continue
		}
		switch f.Type.Kind() {
		case reflect.Ptr:
			return nil, false, false
		case reflect.Struct:
			sub, found, byValue := fieldIndex(f.Type, name)
			if !byValue {
				return nil, false, false
			}
			if found {
				return append([]int{i}, sub...), true, true
			}
		}
	}
	return nil, false, true
}

func tagName(f reflect.StructField) string {
	if tag := f.Tag.Get("mo"); tag != "" {
		return tag
	}
	return strings.Split(f.Tag.Get("xml"), ",")[0]
}

// searchField is fieldByName on the value, for structs with embedded pointers.
func searchField(v reflect.Value, name string) (reflect.Value, bool) {
	t := v.Type()
	for i := 0; i < t.NumField(); i++ {
		f := t.Field(i)
		if !f.Anonymous && tagName(f) == name {
			return v.Field(i), true
		}
	}
	for i := 0; i < t.NumField(); i++ {
		if !t.Field(i).Anonymous {
			continue
		}
		fv := v.Field(i)
		if fv.Kind() == reflect.Ptr {
			if fv.IsNil() {
				continue
			}
			fv = fv.Elem()
		}
		if fv.Kind() == reflect.Struct {
			if found, ok := searchField(fv, name); ok {
				return found, true
			}
		}
	}
	return reflect.Value{}, false
}

// element returns the position of the element of slice v that key names, or -1 for none (an
// element to add). Elements with a "Key" field (devices, options) are found by it; others by
// their position.
func element(v reflect.Value, key string) (int, error) {
	if keyed(v.Type().Elem()) {
		for i := 0; i < v.Len(); i++ {
			if k, ok := elementKey(v.Index(i)); ok && k == key {
				return i, nil
			}
		}
		return -1, nil
	}
	i, err := strconv.Atoi(key)
	if err != nil || i < 0 {
		return 0, fmt.Errorf("%w: index %q", errNoPath, key)
	}
	if i < v.Len() {
		return i, nil
	}
	if i == v.Len() {
		return -1, nil
	}
	return 0, fmt.Errorf("%w: index %d of %d elements", errNoPath, i, v.Len())
}

// keyed reports whether elements of type t are named by key: interfaces (their values are data
// objects with keys, such as devices) and structs with a Key field.
func keyed(t reflect.Type) bool {
	for t.Kind() == reflect.Ptr {
		t = t.Elem()
	}
	switch t.Kind() {
	case reflect.Interface:
		return true
	case reflect.Struct:
		_, ok := t.FieldByName("Key")
		return ok
	}
	return false
}

func elementKey(v reflect.Value) (string, bool) {
	for v.Kind() == reflect.Ptr || v.Kind() == reflect.Interface {
		if v.IsNil() {
			return "", false
		}
		v = v.Elem()
	}
	if v.Kind() != reflect.Struct {
		return "", false
	}
	k := v.FieldByName("Key")
	if !k.IsValid() {
		return "", false
	}
	return fmt.Sprint(k.Interface()), true
}

var arrayOf = regexp.MustCompile(`^ArrayOf(.+)$`)

// convert turns a value decoded from an update into type t: an ArrayOfX into a slice, a value
// into a pointer or an interface that its pointer implements, a string into a string type.
func convert(pv reflect.Value, t reflect.Type) (reflect.Value, error) {
	pt := pv.Type()
	if pt.AssignableTo(t) {
		return pv, nil
	}
	if pt.Kind() == reflect.Ptr && !pv.IsNil() {
		if v, err := convert(pv.Elem(), t); err == nil {
			return v, nil
		}
	}
	switch t.Kind() {
	case reflect.Slice:
		if pt.Kind() == reflect.Struct {
			if m := arrayOf.FindStringSubmatch(pt.Name()); m != nil {
				if f := pv.FieldByName(m[1]); f.IsValid() {
					return convert(f, t)
				}
			}
		}
	case reflect.Ptr:
		inner, err := convert(pv, t.Elem())
		if err != nil {
			return reflect.Value{}, err
		}
		p := reflect.New(t.Elem())
		p.Elem().Set(inner)
		return p, nil
	case reflect.Interface:
		if reflect.PtrTo(pt).Implements(t) {
			p := reflect.New(pt)
			p.Elem().Set(pv)
			return p, nil
		}
	}
	if pt.ConvertibleTo(t) && pt.Kind() == t.Kind() {
		return pv.Convert(t), nil
	}
	return reflect.Value{}, fmt.Errorf("a %s cannot be a %s", pt, t)
}
