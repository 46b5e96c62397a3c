package monitor

import (
	"reflect"
	"sort"

	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// change is what happened to one object in an update set.
type change struct {
	ref types.ManagedObjectReference
	op  string       // "enter", "modify" or "leave"
	old mo.Reference // the object before a leave
	// names lists the properties that changed (a modify).
	names []string
}

// state mirrors the watched objects from the property collector's updates.
type state struct {
	objs map[types.ManagedObjectReference]mo.Reference
}

func newState() *state { return &state{objs: make(map[types.ManagedObjectReference]mo.Reference)} }

// apply folds an update set into the state and returns what changed, in order, and the objects
// whose changes could not all be applied (a path to an element the state does not hold): those
// must be read again before they are rendered. An object whose properties are reported missing
// for a lack of authentication fails the whole set: nothing of it is applied.
func (s *state) apply(set *types.UpdateSet) ([]change, []types.ManagedObjectReference, error) {
	for _, fs := range set.FilterSet {
		for _, ou := range fs.ObjectSet {
			for _, m := range ou.MissingSet {
				if _, ok := m.Fault.Fault.(*types.NotAuthenticated); ok {
					return nil, nil, soap.WrapVimFault(m.Fault.Fault)
				}
			}
		}
	}
	var (
		out   []change
		stale []types.ManagedObjectReference
	)
	for _, fs := range set.FilterSet {
		for _, ou := range fs.ObjectSet {
			switch ou.Kind {
			case types.ObjectUpdateKindLeave:
				old, ok := s.objs[ou.Obj]
				if !ok {
					continue
				}
				delete(s.objs, ou.Obj)
				out = append(out, change{ref: ou.Obj, op: "leave", old: old})
			default:
				obj, ok := s.objs[ou.Obj]
				op := "modify"
				if !ok {
					if obj = newObject(ou.Obj); obj == nil {
						continue // a kind the library does not know
					}
					s.objs[ou.Obj] = obj
					op = "enter"
				}
				c := change{ref: ou.Obj, op: op}
				failed := false
				for _, pc := range ou.ChangeSet {
					c.names = append(c.names, pc.Name)
					if applyChange(obj, pc) != nil {
						failed = true
					}
				}
				if failed {
					stale = append(stale, ou.Obj)
				}
				out = append(out, c)
			}
		}
	}
	return out, stale, nil
}

// newObject returns an empty managed object of ref's type, or nil for a type the library does
// not know.
func newObject(ref types.ManagedObjectReference) mo.Reference {
	v, err := mo.ObjectContentToType(types.ObjectContent{Obj: ref}, true)
	if err != nil {
		return nil
	}
	obj, _ := v.(mo.Reference)
	return obj
}

// load makes the state's objects from a complete read of them.
func load(objs []types.ObjectContent) (*state, map[types.ManagedObjectReference][]string, error) {
	fresh := newState()
	set := &types.UpdateSet{FilterSet: []types.PropertyFilterUpdate{{}}}
	read := map[types.ManagedObjectReference][]string{}
	for _, o := range objs {
		ou := types.ObjectUpdate{Obj: o.Obj, Kind: types.ObjectUpdateKindEnter, MissingSet: o.MissingSet}
		for _, p := range o.PropSet {
			ou.ChangeSet = append(ou.ChangeSet, types.PropertyChange{Name: p.Name, Op: types.PropertyChangeOpAssign, Val: p.Val})
			read[o.Obj] = append(read[o.Obj], p.Name)
		}
		set.FilterSet[0].ObjectSet = append(set.FilterSet[0].ObjectSet, ou)
	}
	if _, _, err := fresh.apply(set); err != nil {
		return nil, nil, err
	}
	return fresh, read, nil
}

// replace puts objects read again in the place of those the state holds.
func (s *state) replace(objs []types.ObjectContent) error {
	fresh, _, err := load(objs)
	if err != nil {
		return err
	}
	for ref, obj := range fresh.objs {
		s.objs[ref] = obj
	}
	return nil
}

// reconcile replaces the state with a complete read of the watched objects and returns the
// differences: "leave" for objects gone, "enter" for new ones and "modify" (naming every property
// read) for those whose properties differ. Used when updates may have been lost.
func (s *state) reconcile(objs []types.ObjectContent) ([]change, error) {
	fresh, read, err := load(objs)
	if err != nil {
		return nil, err
	}
	var out []change
	for ref, old := range s.objs {
		if _, ok := fresh.objs[ref]; !ok {
			out = append(out, change{ref: ref, op: "leave", old: old})
		}
	}
	for ref, obj := range fresh.objs {
		old, ok := s.objs[ref]
		switch {
		case !ok:
			out = append(out, change{ref: ref, op: "enter", names: read[ref]})
		case !reflect.DeepEqual(old, obj):
			out = append(out, change{ref: ref, op: "modify", names: read[ref]})
		}
	}
	sort.Slice(out, func(i, j int) bool {
		a, b := out[i].ref, out[j].ref
		return a.Type < b.Type || (a.Type == b.Type && a.Value < b.Value)
	})
	s.objs = fresh.objs
	return out, nil
}
